// zelkSvr: frames received into and sent from the caller's memory (a Java
// array's slice or a direct buffer), so that a frame makes no garbage. A
// receive is the wait for data, the receive and the comp in one call.
#include <jni.h>

#include "core/tcp.h"
#include "jni/frame_io.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpSvr.h"  // generated from the Java class
#include "svr/handles.h"

using namespace zelk::core;
using namespace zelk::svr;

static_assert(marlovex_corvane_zelkTcpSvr_RECV_KEPT == zelk::kRecvKept, "Java's KEPT bit");

extern "C" {

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecvInto(JNIEnv* env, jclass, jint ch,
                                                                      jbyteArray into, jint offset,
                                                                      jint room) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return zelk::kRecvFailed;
  clearFailure(conn.as<TcpConn>());
  return zelk::recvIntoArray(env, conn.as<TcpConn>(), into, offset, room);
}

JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecvDirect(JNIEnv* env, jclass,
                                                                        jint ch, jobject into,
                                                                        jint offset, jint room) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return zelk::kRecvFailed;
  clearFailure(conn.as<TcpConn>());
  return zelk::recvIntoDirect(env, conn.as<TcpConn>(), into, offset, room);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSendFrom(JNIEnv* env, jclass, jint ch,
                                                                     jbyteArray from, jint offset,
                                                                     jint length) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return -1;
  clearFailure(conn.as<TcpConn>());
  return zelk::sendFromArray(env, conn.as<TcpConn>(), from, offset, length);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvSendDirect(JNIEnv* env, jclass, jint ch,
                                                                       jobject from, jint offset,
                                                                       jint length) {
  zelk::Lease conn(handles(), ch, kConnection);
  if (!conn) return -1;
  clearFailure(conn.as<TcpConn>());
  return zelk::sendFromDirect(env, conn.as<TcpConn>(), from, offset, length);
}

}  // extern "C"
