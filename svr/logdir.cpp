// zelkSvr's load: the log directory is read once, before any export runs
// (jni/logdir.h).
#include "jni/logdir.h"

#include <jni.h>

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) { return zelk::loadLogDir(vm); }
