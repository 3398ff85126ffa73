// The transfers with the caller's memory that the server's and the client's
// exports share: a frame received into a Java array or a direct buffer, a
// frame sent from either. Each takes a record the caller holds a lease on
// and runs on the record's thread; none leaves a Java exception pending.
#pragma once

#include <jni.h>

#include <cstdint>

#include "core/tcp.h"
#include "jni/jarray.h"

namespace zelk {

// The receive result Java gets: bits 0-31 the payload length, bits 32-39
// the comp byte, kRecvKept when the frame was too long for the room and is
// kept (then only the length is given); kRecvFailed, kRecvRefused.
inline constexpr jlong kRecvKept = jlong{1} << 40;
inline constexpr jlong kRecvFailed = -1;   // the receive failed: the record keeps why
inline constexpr jlong kRecvRefused = -2;  // arguments refused, nothing received
// The send results beside 0 and -1: a length outside 0..kSendLimit, and a
// slice outside its array or buffer (or null, or not direct).
inline constexpr jint kSendLengthRefused = -2;
inline constexpr jint kSendSliceRefused = -3;

// packReceived: the result for a frame of length bytes with comp (the low 8
// bits count), kept or not. Pure.
[[nodiscard]] constexpr jlong packReceived(std::int32_t length, std::int32_t comp, bool kept) {
  if (kept) return kRecvKept | static_cast<std::uint32_t>(length);
  return static_cast<jlong>((static_cast<std::uint64_t>(static_cast<std::uint8_t>(comp)) << 32) |
                            static_cast<std::uint32_t>(length));
}

// Receives into into[offset .. offset + room): the frame into the record's
// own buffer, then one copy into the array (no new array, nothing zeroed).
inline jlong recvIntoArray(JNIEnv* env, core::TcpConn* rec, jbyteArray into, jint offset,
                           jint room) {
  if (!arraySliceOk(env, into, offset, room)) return kRecvRefused;
  bool kept = false;
  std::int32_t n = core::tcpRecvInto(rec, core::framePayload(rec), room, &kept);
  if (n < 0) return kRecvFailed;
  if (!kept)
    env->SetByteArrayRegion(into, offset, n, reinterpret_cast<jbyte*>(core::framePayload(rec)));
  return packReceived(n, rec->comp, kept);
}

// Receives into a direct buffer's memory at offset: the system copies the
// payload straight there.
inline jlong recvIntoDirect(JNIEnv* env, core::TcpConn* rec, jobject into, jint offset, jint room) {
  std::uint8_t* at = directSlice(env, into, offset, room);
  if (at == nullptr) return kRecvRefused;
  bool kept = false;
  std::int32_t n = core::tcpRecvInto(rec, at, room, &kept);
  if (n < 0) return kRecvFailed;
  return packReceived(n, rec->comp, kept);
}

// Sends from[offset .. offset + length): copied into the record's frame
// buffer (a Java array may move; the system cannot be handed it), then sent
// as tcpSend sends. 0, -1, or the refusals above.
inline jint sendFromArray(JNIEnv* env, core::TcpConn* rec, jbyteArray from, jint offset,
                          jint length) {
  if (length < 0 || length > core::kSendLimit) return kSendLengthRefused;
  if (!arraySliceOk(env, from, offset, length)) return kSendSliceRefused;
  if (length > 0) {
    env->GetByteArrayRegion(from, offset, length,
                            reinterpret_cast<jbyte*>(core::framePayload(rec)));
  }
  return core::tcpSendFrom(rec, core::framePayload(rec), length) == 0 ? 0 : -1;
}

// Sends length bytes of a direct buffer's memory from offset, header and
// payload together: the payload is not copied.
inline jint sendFromDirect(JNIEnv* env, core::TcpConn* rec, jobject from, jint offset,
                           jint length) {
  if (length < 0 || length > core::kSendLimit) return kSendLengthRefused;
  std::uint8_t* at = directSlice(env, from, offset, length);
  if (at == nullptr) return kSendSliceRefused;
  return core::tcpSendFrom(rec, at, length) == 0 ? 0 : -1;
}

}  // namespace zelk
