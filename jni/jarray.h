// Copies between Java byte arrays and native buffers.
#pragma once

#include <jni.h>

#include <cstdint>

namespace zelk {

// Copies len bytes from the start of arr into dst. false when arr is null
// (nothing touched, no exception) or shorter than len (the JVM's
// ArrayIndexOutOfBoundsException stays pending for Java). len must be >= 0.
[[nodiscard]] bool copyFromJava(JNIEnv* env, jbyteArray arr, jint len, void* dst);

// Copies up to cap bytes of arr into dst and returns the array's length, or
// -1 for a null array.
[[nodiscard]] jint copyPrefixFromJava(JNIEnv* env, jbyteArray arr, void* dst, jint cap);

// A new Java array holding len bytes of src; null when the JVM could not make
// one (its OutOfMemoryError stays pending).
[[nodiscard]] jbyteArray newJavaArray(JNIEnv* env, const void* src, jint len);

// Whether [offset, offset + count) lies within size bytes: offset and count
// not negative and their sum, taken without overflow, at most size. Pure.
[[nodiscard]] constexpr bool sliceWithin(jlong size, jint offset, jint count) {
  return offset >= 0 && count >= 0 && static_cast<jlong>(offset) + count <= size;
}

// Whether arr is an array (not null) with [offset, offset + count) inside it.
// Leaves no exception pending.
[[nodiscard]] bool arraySliceOk(JNIEnv* env, jbyteArray arr, jint offset, jint count);

// The memory of a direct buffer at offset, with count bytes from there inside
// its capacity; null when buf is null, is not a direct buffer, or the slice
// lies outside it. Leaves no exception pending.
[[nodiscard]] std::uint8_t* directSlice(JNIEnv* env, jobject buf, jint offset, jint count);

}  // namespace zelk
