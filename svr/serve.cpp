// zelkSvr: the readiness set's exports (svr/readyset.h), for serve loops
// that keep many connections on a few threads.
#include <jni.h>

#include "core/tcp.h"
#include "marlovex_corvane_zelkTcpSvr.h"  // generated from the Java class
#include "svr/handles.h"
#include "svr/readyset.h"

using namespace zelk::core;
using namespace zelk::svr;

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSetInit(JNIEnv*, jclass, jint idleMs,
                                                                    jint progressMs) {
  clearFailure(nullptr);
  ReadySet* set = ReadySet::create(idleMs, progressMs);
  if (set == nullptr) return 0;
  jint h = addHandle(set, kReadySet, finishReadySet, FailStep::kSetInitNoHandle,
                     "comTcpSvr:jnSvSetInit() no handle");
  if (h == 0) delete set;
  return h;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSetAdd(JNIEnv*, jclass, jint sh,
                                                                   jint ch) {
  zelk::Lease set(handles(), sh, kReadySet);
  if (!set) return -1;
  return set.as<ReadySet>()->add(ch);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSetWait(JNIEnv* env, jclass, jint sh,
                                                                    jintArray ready,
                                                                    jint timeoutMs) {
  zelk::Lease set(handles(), sh, kReadySet);
  if (!set || ready == nullptr) return -1;
  const jsize room = env->GetArrayLength(ready);
  if (room < 1) return -1;
  clearFailure(nullptr);
  jint out[kWaitBatch];
  const int n = set.as<ReadySet>()->wait(out, room < kWaitBatch ? room : kWaitBatch, timeoutMs);
  if (n > 0) env->SetIntArrayRegion(ready, 0, n, out);
  return n;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSetWake(JNIEnv*, jclass, jint sh) {
  zelk::Lease set(handles(), sh, kReadySet);
  if (!set) return -1;
  return set.as<ReadySet>()->wake();
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSetTerm(JNIEnv*, jclass, jint sh) {
  zelk::Lease set(handles(), sh, kReadySet);
  if (!set) return -1;
  // A wait under way returns; the last call out closes the connections still
  // in the set and frees it.
  if (set.retire() > 0) set.as<ReadySet>()->end();
  return 0;
}

}  // extern "C"
