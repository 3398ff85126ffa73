// zelkSvr's load and its log directory: the directory is read once, before
// any export runs, and said on standard error when the log cannot be written
// there; the exports report it (jni/logdir.h).
#include "jni/logdir.h"

#include <jni.h>

#include "marlovex_corvane_zelkTcpSvr.h"

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return zelk::loadLogDir(vm, ZELK_ERROR_LOG);
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvLogDir(JNIEnv* env, jclass) {
  return zelk::logDirArray(env);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvLogDirError(JNIEnv*, jclass) {
  return zelk::logDirError();
}

}  // extern "C"
