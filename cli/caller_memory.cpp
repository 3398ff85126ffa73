// zelkCli: frames received into and sent from the caller's memory (a Java
// array's slice or a direct buffer), so that a frame makes no garbage. Each
// runs under the client's watchdog, as jnClSend and jnClRecv do.
#include <jni.h>

#include "cli/handles.h"
#include "core/tcp.h"
#include "jni/frame_io.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpCli.h"  // generated from the Java class

using namespace zelk::core;
using namespace zelk::cli;

// The build stops here if the generated Java constant and zelk::kRecvKept differ, so the KEPT bit
// Java reads from a receive result is the bit the native side sets.
static_assert(marlovex_corvane_zelkTcpCli_RECV_KEPT == zelk::kRecvKept, "Java's KEPT bit");

extern "C" {

// Receives one frame into the caller's Java byte array at offset with room bytes; the jlong result
// comes from recvIntoArray, or is kRecvFailed when h names no live client.
JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecvInto(JNIEnv* env, jclass, jint h,
                                                                      jbyteArray into, jint offset,
                                                                      jint room) {
  // The lease holds the record until this export returns, so a concurrent jnClTerm cannot have it
  // finished while the receive is inside.
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return zelk::kRecvFailed;
  // Cleared first, so a later jnClLastFailure reports this call's cause and not an earlier call's.
  clearFailure(rec.as<TcpConn>());
  return zelk::recvIntoArray(env, rec.as<TcpConn>(), into, offset, room);
}

// As jnClRecvInto, but into a direct buffer object instead of an array.
JNIEXPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecvDirect(JNIEnv* env, jclass, jint h,
                                                                        jobject into, jint offset,
                                                                        jint room) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return zelk::kRecvFailed;
  clearFailure(rec.as<TcpConn>());
  return zelk::recvIntoDirect(env, rec.as<TcpConn>(), into, offset, room);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSendFrom(JNIEnv* env, jclass, jint h,
                                                                     jbyteArray from, jint offset,
                                                                     jint length) {
  zelk::Lease rec(handles(), h, kClient);
  // The send exports return -1 for an unknown handle, where the receive exports return kRecvFailed
  // in their jlong.
  if (!rec) return -1;
  clearFailure(rec.as<TcpConn>());
  return zelk::sendFromArray(env, rec.as<TcpConn>(), from, offset, length);
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSendDirect(JNIEnv* env, jclass, jint h,
                                                                       jobject from, jint offset,
                                                                       jint length) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return -1;
  clearFailure(rec.as<TcpConn>());
  return zelk::sendFromDirect(env, rec.as<TcpConn>(), from, offset, length);
}

}  // extern "C"
