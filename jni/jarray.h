// Copies between Java byte arrays and native buffers.
#pragma once

#include <jni.h>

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

}  // namespace zelk
