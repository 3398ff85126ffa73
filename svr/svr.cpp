// zelkSvr: the framed TCP server's JNI exports (the handles they share: svr/handles.h).
#include <jni.h>

#include <cstring>

#include "core/tcp.h"
#include "jni/jarray.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpSvr.h"  // generated from the Java class
#include "platform/errtext.h"
#include "svr/handles.h"

using namespace zelk::core;

const char* const zelk::core::kErrorLogPath = ZELK_ERROR_LOG;

using namespace zelk::svr;

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvInit(JNIEnv*, jclass, jint port) {
  clearFailure(nullptr);
  int rc = plat::sockStartup();
  if (rc != 0) {
    tcpFail(nullptr, FailStep::kSvStartup, "comTcpSvr:jnSvInit() WSAStartup() failed", rc);
    return 0;
  }
  TcpConn* listener = initSvTcp(port);
  if (!listener) return 0;
  jint h = addHandle(listener, kListener, finishListener, FailStep::kSvInitNoHandle,
                     "comTcpSvr:jnSvInit() no handle");
  if (h == 0) {
    // No handle for it: closed and freed plainly. The closing flag stays as
    // it is, so later accept failures are still logged.
    tcpClose(connSocket(listener));
    freeTcpConn(listener);
  }
  return h;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(JNIEnv*, jclass, jint lh) {
  zelk::Lease listener(handles(), lh, kListener);
  if (!listener) return 0;
  clearFailure(nullptr);
  TcpConn* conn = newTcpConn();
  if (!conn) return 0;
  setConnSocket(conn, acceptTcp(listener.as<TcpConn>()));
  // A failed accept's cause stays with the connection it leaves.
  if (!isSocket(connSocket(conn))) keepThreadFailure(conn);
  jint h = addHandle(conn, kConnection, finishConnection, FailStep::kSvAcceptNoHandle,
                     "comTcpSvr:jnSvAccept() no handle");
  if (h == 0) {
    // As in jnSvInit: closed and freed plainly, the closing flag untouched.
    closeSvTcp(conn);
    freeTcpConn(conn);
  }
  return h;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSelect(JNIEnv*, jclass, jint ch) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return -1;
  clearFailure(conn.as<TcpConn>());
  return tcpSelect(conn.as<TcpConn>());
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(JNIEnv* env, jclass,
                                                                       jint ch) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return nullptr;
  TcpConn* rec = conn.as<TcpConn>();
  clearFailure(rec);
  if (tcpRecv(rec) != 0) return nullptr;
  return zelk::newJavaArray(env, framePayload(rec), receivedLength(rec));
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvGetComp(JNIEnv*, jclass, jint ch) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return 0;
  return conn.as<TcpConn>()->comp;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSend(JNIEnv* env, jclass, jint ch,
                                                                 jbyteArray msg, jint len) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return -1;
  TcpConn* rec = conn.as<TcpConn>();
  clearFailure(rec);
  if (len > kSendLimit || len < 0) return -2;
  if (!zelk::copyFromJava(env, msg, len, framePayload(rec))) return -1;
  setFrameLength(rec, len);
  return tcpSend(rec);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvClose(JNIEnv*, jclass, jint ch) {
  {
    zelk::Lease conn(handles(), ch, kConnection);
    // A thread still inside a call with this connection is woken; the last
    // one out closes and frees the record.
    if (conn && conn.retire() > 0) interruptConn(conn.as<TcpConn>());
  }
  setClosingFlag();
  return 0;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(JNIEnv*, jclass, jint lh) {
  // Set before the listening socket is touched: an accept that fails because
  // of this release is not a failure worth a log line.
  setClosingFlag();
  bool retired = false;
  {
    zelk::Lease listener(handles(), lh, kListener);
    int others = listener ? listener.retire() : -1;
    if (others > 0) interruptConn(listener.as<TcpConn>());
    // The finalizer closes the socket and ends the start-up when the last
    // call with the listener ends: this one, or an accept it has just woken.
    retired = others >= 0;
  }
  if (!retired) plat::sockCleanup();  // handle 0 or unknown: the start-up alone
  return 0;
}

// ------------------------------------------ failure causes (beside the eight) --

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(JNIEnv*, jclass, jint ch) {
  if (ch == 0) return packFailure(lastFailure(nullptr));
  zelk::Lease conn(handles(), ch, kConnection);
  return conn ? packFailure(lastFailure(conn.as<TcpConn>())) : 0;
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvFailureLine(JNIEnv* env, jclass,
                                                                              jint ch) {
  FailureNote note{};
  if (ch == 0) {
    note = lastFailure(nullptr);
  } else {
    zelk::Lease conn(handles(), ch, kConnection);
    if (conn) note = lastFailure(conn.as<TcpConn>());
  }
  if (note.step == 0) return nullptr;
  return zelk::newJavaArray(env, note.line, static_cast<jint>(std::strlen(note.line)));
}

JNIEXPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvErrorText(JNIEnv* env, jclass,
                                                                            jint error) {
  char text[kFailureLineRoom];
  return zelk::newJavaArray(env, text, plat::errorText(error, text, sizeof text));
}

}  // extern "C"
