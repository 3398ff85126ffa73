// The process library's JNI exports, for the class marlovex.corvane.zelkExec
// (static native methods). Results, in brief:
//   jnSystem  the interpreter's exit status; -1 for a length outside 1..511 or
//             no interpreter
//   jnExecute the process handle; -1 for a command length outside 1..511 or a
//             failed start (logged to runhost.log), -2 for a directory length
//             outside 1..511
//   jnWait    the exit code; -9999 still running at the time limit (handle
//             stays open), 125 for the handle -1, 127 when the wait failed
//   jnTerm    the exit code if the process ends within 200 ms, else 555 after
//             ending it; 125 for the handle -1, 127 when the wait failed or
//             the process could not be ended (it runs on; the handle is
//             closed all the same)
// A null array is refused like a bad length of that argument. An array
// shorter than its length leaves the JVM's ArrayIndexOutOfBoundsException
// pending and gives the same refusal (-1 for the command, -2 for the
// directory); nothing is run or logged.
// The definitions carry the declarations generated from the Java class
// (marlovex_corvane_zelkExec.h) as well; these serve the suites, which call
// the exports directly. Nothing the exports call throws: each is noexcept.
#pragma once

#include <jni.h>

#ifdef ZELK_EXEC_BUILD
#define ZELK_EXEC_API JNIEXPORT
#else
#define ZELK_EXEC_API JNIIMPORT
#endif

extern "C" {

ZELK_EXEC_API jint JNICALL Java_marlovex_corvane_zelkExec_jnSystem(JNIEnv* env, jclass cls,
                                                                   jbyteArray command, jint length);

ZELK_EXEC_API jlong JNICALL Java_marlovex_corvane_zelkExec_jnExecute(JNIEnv* env, jclass cls,
                                                                     jbyteArray command,
                                                                     jint commandLength,
                                                                     jbyteArray directory,
                                                                     jint directoryLength);

ZELK_EXEC_API jint JNICALL Java_marlovex_corvane_zelkExec_jnWait(JNIEnv* env, jclass cls,
                                                                 jlong handle, jint milliseconds);

ZELK_EXEC_API jint JNICALL Java_marlovex_corvane_zelkExec_jnTerm(JNIEnv* env, jclass cls,
                                                                 jlong handle);

// Beside the four: the calling thread's last failure (the step in the high
// 32 bits: 1 a failed start, 2 a kill jnTerm could not make (it then gave
// 127 and the program runs on); the system's error in the low 32; 0 when
// none), its runhost.log line as written without the line end (null when
// none: a refused kill is not logged), and the system's text for an error
// number. Each jnExecute and jnTerm forgets the thread's earlier failure
// first.
ZELK_EXEC_API jlong JNICALL Java_marlovex_corvane_zelkExec_jnLastFailure(JNIEnv* env, jclass cls);

ZELK_EXEC_API jbyteArray JNICALL Java_marlovex_corvane_zelkExec_jnFailureLine(JNIEnv* env,
                                                                              jclass cls);

ZELK_EXEC_API jbyteArray JNICALL Java_marlovex_corvane_zelkExec_jnErrorText(JNIEnv* env, jclass cls,
                                                                            jint error);

}  // extern "C"
