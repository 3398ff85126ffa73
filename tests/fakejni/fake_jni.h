// A fake JNIEnv for testing JNI exports without a JVM (the Windows builds run
// their export suites under wine, where no JVM exists).
//
// Implemented: GetArrayLength, GetByteArrayRegion, SetByteArrayRegion,
// NewByteArray, ExceptionCheck, ExceptionClear, on byte arrays made by the same
// Env; SetIntArrayRegion on its int arrays; NewDirectByteBuffer,
// GetDirectBufferAddress, GetDirectBufferCapacity on buffers made by the same
// Env (directBuffer, heapBuffer): an object that is not a direct buffer (a heap
// buffer, an array) gives null and -1 and no exception, as the JVM documents.
// They behave as the JVM documents: an out-of-range region copies nothing and
// leaves an ArrayIndexOutOfBoundsException pending; NewByteArray of a negative
// length leaves a NegativeArraySizeException pending. Faults that would crash
// or upset a JVM abort the test program with a message instead: a null or
// foreign array, any call but ExceptionCheck/ExceptionClear while an exception
// is pending, and any table slot that is not implemented.
//
// Like a real JNIEnv, an Env belongs to one thread at a time for its pending
// exception; making and reading arrays is safe from several threads.
#pragma once

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fakejni {

enum class Exception { None, ArrayIndexOutOfBounds, NegativeArraySize, OutOfMemory };

[[nodiscard]] const char* exceptionName(Exception e);

class Env {
 public:
  Env();
  ~Env();  // frees every array made through this Env
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The JNIEnv to pass to an export.
  [[nodiscard]] JNIEnv* jni();

  // New arrays holding a copy of the given bytes (text: without a terminator).
  [[nodiscard]] jbyteArray array(const void* bytes, jsize length);
  [[nodiscard]] jbyteArray array(std::string_view text);
  // Contents of an array made here or returned by NewByteArray.
  [[nodiscard]] std::vector<std::uint8_t> bytes(jbyteArray a) const;
  [[nodiscard]] std::string text(jbyteArray a) const;
  // A new int array of that many zeros, and the contents of one.
  [[nodiscard]] jintArray intArray(jsize length);
  [[nodiscard]] std::vector<jint> ints(jintArray a) const;

  // A direct buffer over capacity bytes at address (the caller's memory, not
  // copied; it must outlive the buffer's use), as NewDirectByteBuffer makes
  // one; and a heap buffer, which is a buffer but not a direct one.
  [[nodiscard]] jobject directBuffer(void* address, jlong capacity);
  [[nodiscard]] jobject heapBuffer();

  // The pending exception, as a JVM would leave it for Java.
  [[nodiscard]] Exception pending() const;
  void clearPending();

  // The next NewByteArray returns null and leaves an OutOfMemoryError pending.
  void failNextNewByteArray();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace fakejni
