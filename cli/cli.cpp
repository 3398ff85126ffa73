// zelkCli: the framed TCP client's JNI exports.
#include <jni.h>

#include <cstring>

#include "cli/handles.h"
#include "core/tcp.h"
#include "jni/jarray.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpCli.h"  // generated from the Java class
#include "platform/errtext.h"

using namespace zelk::core;

const char* const zelk::core::kErrorLogPath = ZELK_ERROR_LOG;

using namespace zelk::cli;

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClInit(JNIEnv*, jclass, jint comp) {
  clearFailure(nullptr);
  int rc = plat::sockStartup();
  if (rc != 0) {
    tcpFail(nullptr, FailStep::kClStartup, "comTcpCli:jnClInit() WSAStartup() failed", rc);
    return 0;
  }
  TcpConn* rec = newTcpConn();
  if (!rec) return 0;
  rec->comp = comp;
  jint h = addHandle(rec, kClient, finishClient, FailStep::kClInitNoHandle,
                     "comTcpCli:jnClInit() no handle");
  if (h == 0) freeTcpConn(rec);
  return h;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(JNIEnv* env, jclass, jint h,
                                                                    jbyteArray host) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return -1;
  // Cleared first: a name refused below leaves no earlier call's cause.
  clearFailure(rec.as<TcpConn>());
  // Room for one byte more than the longest name: a name that fills it has
  // no terminating zero within the limit and is refused.
  char buf[kHostNameMax + 2] = {};
  jint n = zelk::copyPrefixFromJava(env, host, buf, kHostNameMax + 1);
  if (n < 0 || n > kHostNameMax + 1) return -1;
  if (std::strlen(buf) > static_cast<size_t>(kHostNameMax)) return -1;
  return getAddr(rec.as<TcpConn>(), buf) == 0 ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClConnect(JNIEnv*, jclass, jint h,
                                                                    jint port, jint seconds) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return -1;
  clearFailure(rec.as<TcpConn>());
  return connectTcp(rec.as<TcpConn>(), port, seconds) == 0 ? 0 : -1;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSend(JNIEnv* env, jclass, jint h,
                                                                 jbyteArray data, jint len) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return -1;
  TcpConn* r = rec.as<TcpConn>();
  clearFailure(r);
  if (len > kSendLimit || len < 0) return -2;
  if (!zelk::copyFromJava(env, data, len, framePayload(r))) return -1;
  setFrameLength(r, len);
  return tcpSend(r) == 0 ? 0 : -1;
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecv(JNIEnv* env, jclass,
                                                                       jint h) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return nullptr;
  TcpConn* r = rec.as<TcpConn>();
  clearFailure(r);
  if (tcpRecv(r) != 0) return nullptr;
  return zelk::newJavaArray(env, framePayload(r), receivedLength(r));
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClGetComp(JNIEnv*, jclass, jint h) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return 0;
  return rec.as<TcpConn>()->comp;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClClose(JNIEnv*, jclass, jint h) {
  zelk::Lease rec(handles(), h, kClient);
  if (rec) closeClTcp(rec.as<TcpConn>());
  return 0;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClTerm(JNIEnv*, jclass, jint h) {
  setClosingFlag();  // as releaseTcp does, for a handle of 0 too
  bool retired = false;
  {
    zelk::Lease rec(handles(), h, kClient);
    int others = rec ? rec.retire() : -1;
    if (others > 0) interruptConn(rec.as<TcpConn>());
    // The finalizer releases the record and ends the start-up when the last
    // call with it ends: this one, or one it has just woken.
    retired = others >= 0;
  }
  if (!retired) plat::sockCleanup();  // handle 0 or unknown: the start-up alone
  return 0;
}

// ------------------------------------------ failure causes (beside the eight) --

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(JNIEnv*, jclass, jint h) {
  if (h == 0) return packFailure(lastFailure(nullptr));
  zelk::Lease rec(handles(), h, kClient);
  return rec ? packFailure(lastFailure(rec.as<TcpConn>())) : 0;
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClFailureLine(JNIEnv* env, jclass,
                                                                              jint h) {
  FailureNote note{};
  if (h == 0) {
    note = lastFailure(nullptr);
  } else {
    zelk::Lease rec(handles(), h, kClient);
    if (rec) note = lastFailure(rec.as<TcpConn>());
  }
  if (note.step == 0) return nullptr;
  return zelk::newJavaArray(env, note.line, static_cast<jint>(std::strlen(note.line)));
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClErrorText(JNIEnv* env, jclass,
                                                                            jint error) {
  char text[kFailureLineRoom];
  return zelk::newJavaArray(env, text, plat::errorText(error, text, sizeof text));
}

}  // extern "C"
