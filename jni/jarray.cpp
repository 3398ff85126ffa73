#include "jni/jarray.h"

namespace zelk {

bool copyFromJava(JNIEnv* env, jbyteArray arr, jint len, void* dst) {
  if (!arr || len < 0) return false;
  if (len == 0) return true;
  // A short array makes the copy raise ArrayIndexOutOfBoundsException and
  // copy nothing; that exception is Java's to see.
  env->GetByteArrayRegion(arr, 0, len, static_cast<jbyte*>(dst));
  return !env->ExceptionCheck();
}

jint copyPrefixFromJava(JNIEnv* env, jbyteArray arr, void* dst, jint cap) {
  if (!arr) return -1;
  jint n = env->GetArrayLength(arr);
  jint take = n < cap ? n : cap;
  if (take > 0) {
    env->GetByteArrayRegion(arr, 0, take, static_cast<jbyte*>(dst));
    if (env->ExceptionCheck()) return -1;
  }
  return n;
}

jbyteArray newJavaArray(JNIEnv* env, const void* src, jint len) {
  jbyteArray arr = env->NewByteArray(len);
  if (!arr) return nullptr;
  if (len > 0) env->SetByteArrayRegion(arr, 0, len, static_cast<const jbyte*>(src));
  return arr;
}

bool arraySliceOk(JNIEnv* env, jbyteArray arr, jint offset, jint count) {
  return arr != nullptr && sliceWithin(env->GetArrayLength(arr), offset, count);
}

std::uint8_t* directSlice(JNIEnv* env, jobject buf, jint offset, jint count) {
  if (buf == nullptr) return nullptr;
  // Null and -1 for an object that is not a direct buffer: no exception.
  auto* base = static_cast<std::uint8_t*>(env->GetDirectBufferAddress(buf));
  if (base == nullptr || !sliceWithin(env->GetDirectBufferCapacity(buf), offset, count)) {
    return nullptr;
  }
  return base + offset;
}

}  // namespace zelk
