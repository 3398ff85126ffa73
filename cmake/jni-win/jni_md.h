/* Machine-dependent JNI types for the Windows builds (the JDK installed here
 * carries only the Linux one). JNICALL is standard-call on 32-bit Windows. */
#ifndef ZELK_JNI_MD_WIN_H
#define ZELK_JNI_MD_WIN_H

#ifdef ZELK_EXPORTS_FROM_DEF
/* The i686 DLLs take their export table from a .def file, which holds the
 * decorated names exactly; marking the functions too would add a second,
 * undecorated-with-underscore copy of each. */
#define JNIEXPORT
#else
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
