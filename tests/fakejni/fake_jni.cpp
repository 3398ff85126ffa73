/*
 * Builds a JNIEnv whose function table aborts on every slot except a handful of array, buffer and
 * exception calls, each served from a per-Env State. The JNIEnv sits first in a standard-layout
 * Holder that also points at the State, so each table function gets its State back by casting the
 * JNIEnv*. Arrays and buffers are heap objects whose own addresses serve as their JNI handles, and
 * maps keep them alive until the Env is destroyed. A mutex guards the maps and the fail-next flag,
 * while the pending exception is read and written without it. Env's test-side accessors reach the
 * same State directly.
 */
#include "tests/fakejni/fake_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace fakejni {

const char* exceptionName(Exception e) {
  switch (e) {
    case Exception::None:
      return "none";
    case Exception::ArrayIndexOutOfBounds:
      return "java.lang.ArrayIndexOutOfBoundsException";
    case Exception::NegativeArraySize:
      return "java.lang.NegativeArraySizeException";
    case Exception::OutOfMemory:
      return "java.lang.OutOfMemoryError";
  }
  // Reached only for a value outside the enum's named cases, such as one made by a cast.
  return "?";
}

namespace {

// Flushes stderr so the message is not lost when abort ends the program.
[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "fake JNIEnv: %s: %s\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

struct FakeArray {
  std::vector<std::uint8_t> data;
  // data holds length * element bytes, so an int array of 3 holds 12 bytes.
  std::size_t element = 1;  // bytes per element: 1 (byte[]) or 4 (int[])
};

// A java.nio buffer: direct over the given memory, or a heap buffer (null).
struct FakeBuffer {
  void* address;
  // Kept as given; GetDirectBufferCapacity returns it only when address is non-null.
  jlong capacity;
};

// The JNIEnv first, so a JNIEnv* leads back to its Env's state.
struct Holder {
  JNIEnv env;
  Env::State* state;
};
// The cast in State::of depends on Holder's first member sharing Holder's address, which standard
// layout guarantees.
static_assert(std::is_standard_layout_v<Holder>, "JNIEnv* -> Holder* needs a standard layout");

// Counts every entry of the JNI function table, the reserved leading ones included, as one
// pointer-sized slot.
constexpr std::size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void*);

// Each slot index N gets its own instantiation so the abort message can name the slot that was
// called; N - 4 skips the four reserved entries.
template <std::size_t N>
void JNICALL unimplemented() {
  std::fprintf(stderr,
               "fake JNIEnv: function table slot %zu (JNINativeInterface_ entry %zu after the 4 "
               "reserved ones) is not implemented; add it to tests/fakejni\n",
               N, N - 4);
  std::fflush(stderr);
  std::abort();
}

// Builds one unimplemented<I> pointer per index and copies them over the table, so every slot
// aborts until the constructor overwrites the implemented ones.
template <std::size_t... I>
void fillUnimplemented(JNINativeInterface_* table, std::index_sequence<I...>) {
  using Slot = void(JNICALL*)();
  static_assert(sizeof(Slot) == sizeof(void*), "a table slot holds one function pointer");
  const Slot slots[] = {&unimplemented<I>...};
  std::memcpy(table, slots, sizeof slots);
}

}  // namespace

struct Env::State {
  Holder holder;
  JNINativeInterface_ table;
  // pending is not covered by this lock; only one thread may use an Env's exception state at a
  // time.
  mutable std::mutex lock;  // arrays and failNext
  std::unordered_map<const void*, std::unique_ptr<FakeArray>> arrays;
  std::unordered_map<const void*, std::unique_ptr<FakeBuffer>> buffers;
  // Set by range, size and forced-allocation failures; cleared by ExceptionClear or
  // Env::clearPending.
  Exception pending = Exception::None;
  bool failNextNew = false;

  // Valid only for a JNIEnv* made by an Env: the JNIEnv is Holder's first member, and Holder is
  // this State's first member.
  static State& of(JNIEnv* env) { return *reinterpret_cast<Holder*>(env)->state; }

  // The lock covers only the find. The returned reference stays valid because no entry is ever
  // erased while the Env lives.
  FakeArray& arrayOf(jarray a, const char* function) const {
    if (a == nullptr) fail(function, "null array (a JVM would crash)");
    std::lock_guard<std::mutex> g(lock);
    auto it = arrays.find(a);
    if (it == arrays.end()) fail(function, "not an array made by this fake JNIEnv");
    return *it->second;
  }

  // Called first by each implemented function except ExceptionCheck and ExceptionClear; with an
  // exception pending it aborts, naming the caller and the exception.
  void noPending(const char* function) const {
    if (pending != Exception::None) {
      std::fprintf(stderr, "fake JNIEnv: %s called with %s pending\n", function,
                   exceptionName(pending));
      std::fflush(stderr);
      std::abort();
    }
  }

  // The FakeArray's own address becomes its handle. With null bytes the array stays zero-filled
  // from resize, so NewByteArray(4) gives four zeros.
  jbyteArray make(const void* bytes, jsize length) {
    auto a = std::make_unique<FakeArray>();
    a->data.resize(static_cast<std::size_t>(length));
    if (length > 0 && bytes != nullptr) std::memcpy(a->data.data(), bytes, a->data.size());
    jbyteArray handle = reinterpret_cast<jbyteArray>(a.get());
    std::lock_guard<std::mutex> g(lock);
    arrays.emplace(handle, std::move(a));
    return handle;
  }

  // The sum is taken in size_t after the sign checks, so it cannot overflow jsize. With size 10
  // and start 8, len 2 is in range and len 3 is not.
  static bool inRange(const FakeArray& a, jsize start, jsize len) {
    return start >= 0 && len >= 0 &&
           static_cast<std::size_t>(start) + static_cast<std::size_t>(len) <= a.data.size();
  }

  static jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
    State& s = of(env);
    s.noPending("GetArrayLength");
    const FakeArray& a = s.arrayOf(array, "GetArrayLength");
    // Returns elements, not bytes: 12 bytes with element 4 report 3.
    return static_cast<jsize>(a.data.size() / a.element);
  }

  static jbyteArray JNICALL newByteArray(JNIEnv* env, jsize len) {
    State& s = of(env);
    s.noPending("NewByteArray");
    // The flag is taken and cleared under the lock, so exactly one call consumes it. It is checked
    // before the length, so it wins even over a negative length.
    bool failNow = false;
    {
      std::lock_guard<std::mutex> g(s.lock);
      failNow = std::exchange(s.failNextNew, false);
    }
    if (failNow) {
      s.pending = Exception::OutOfMemory;
      return nullptr;
    }
    if (len < 0) {
      s.pending = Exception::NegativeArraySize;
      return nullptr;
    }
    return s.make(nullptr, len);
  }

  static void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len,
                                         jbyte* buf) {
    State& s = of(env);
    s.noPending("GetByteArrayRegion");
    FakeArray& a = s.arrayOf(array, "GetByteArrayRegion");
    // Out of range copies nothing and leaves the exception for the caller's ExceptionCheck.
    if (!inRange(a, start, len)) {
      s.pending = Exception::ArrayIndexOutOfBounds;
      return;
    }
    // A zero-length region never touches buf, so a null buf is accepted when len is 0.
    if (len > 0) {
      if (buf == nullptr) fail("GetByteArrayRegion", "null buffer");
      std::memcpy(buf, a.data.data() + start, static_cast<std::size_t>(len));
    }
  }

  static void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len,
                                         const jbyte* buf) {
    State& s = of(env);
    s.noPending("SetByteArrayRegion");
    FakeArray& a = s.arrayOf(array, "SetByteArrayRegion");
    if (!inRange(a, start, len)) {
      s.pending = Exception::ArrayIndexOutOfBounds;
      return;
    }
    if (len > 0) {
      if (buf == nullptr) fail("SetByteArrayRegion", "null buffer");
      std::memcpy(a.data.data() + start, buf, static_cast<std::size_t>(len));
    }
  }

  static void JNICALL setIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize len,
                                        const jint* buf) {
    State& s = of(env);
    s.noPending("SetIntArrayRegion");
    FakeArray& a = s.arrayOf(array, "SetIntArrayRegion");
    // Only arrays made by Env::intArray pass; a byte array aborts instead of being read as ints.
    if (a.element != sizeof(jint)) fail("SetIntArrayRegion", "not an int array");
    // Bounds are counted in ints, the byte size divided by 4: 12 bytes allow start + len up to 3.
    if (start < 0 || len < 0 ||
        static_cast<std::size_t>(start) + static_cast<std::size_t>(len) >
            a.data.size() / sizeof(jint)) {
      s.pending = Exception::ArrayIndexOutOfBounds;
      return;
    }
    if (len > 0) {
      if (buf == nullptr) fail("SetIntArrayRegion", "null buffer");
      // The byte offset is start * 4, so start 1 writes from byte 4.
      std::memcpy(a.data.data() + static_cast<std::size_t>(start) * sizeof(jint), buf,
                  static_cast<std::size_t>(len) * sizeof(jint));
    }
  }

  // As in make, the FakeBuffer's address is its handle and the map keeps it alive. A null address
  // marks a heap buffer.
  jobject makeBuffer(void* address, jlong capacity) {
    auto b = std::make_unique<FakeBuffer>(FakeBuffer{address, capacity});
    jobject handle = reinterpret_cast<jobject>(b.get());
    std::lock_guard<std::mutex> g(lock);
    buffers.emplace(handle, std::move(b));
    return handle;
  }

  // The buffer behind obj; null for another object made here (an array). A
  // null or foreign object would crash a JVM: the program aborts.
  const FakeBuffer* bufferOf(jobject obj, const char* function) const {
    if (obj == nullptr) fail(function, "null object (a JVM would crash)");
    std::lock_guard<std::mutex> g(lock);
    auto it = buffers.find(obj);
    if (it != buffers.end()) return it->second.get();
    // An array from this Env is a valid object but not a buffer, so the result is null and nothing
    // aborts.
    if (arrays.find(obj) == arrays.end()) fail(function, "not an object made by this fake JNIEnv");
    return nullptr;
  }

  static jobject JNICALL newDirectByteBuffer(JNIEnv* env, void* address, jlong capacity) {
    State& s = of(env);
    s.noPending("NewDirectByteBuffer");
    // Env::heapBuffer goes to makeBuffer directly and so never reaches this check.
    if (capacity < 0) fail("NewDirectByteBuffer", "negative capacity");
    return s.makeBuffer(address, capacity);
  }

  static void* JNICALL getDirectBufferAddress(JNIEnv* env, jobject buf) {
    State& s = of(env);
    s.noPending("GetDirectBufferAddress");
    const FakeBuffer* b = s.bufferOf(buf, "GetDirectBufferAddress");
    // Heap buffers have a null address, so they and arrays both give null.
    return b != nullptr ? b->address : nullptr;
  }

  static jlong JNICALL getDirectBufferCapacity(JNIEnv* env, jobject buf) {
    State& s = of(env);
    s.noPending("GetDirectBufferCapacity");
    const FakeBuffer* b = s.bufferOf(buf, "GetDirectBufferCapacity");
    // Anything that is not a direct buffer, whether a heap buffer or an array, gives -1 and sets
    // no exception.
    return b != nullptr && b->address != nullptr ? b->capacity : -1;
  }

  static jboolean JNICALL exceptionCheck(JNIEnv* env) {
    // Skips noPending because checking for an exception is allowed while one is pending.
    return of(env).pending != Exception::None ? JNI_TRUE : JNI_FALSE;
  }

  static void JNICALL exceptionClear(JNIEnv* env) { of(env).pending = Exception::None; }
};

// Stubs fill every slot first, then the ten implemented entries overwrite theirs. The Holder links
// the JNIEnv to this table and back to this State.
Env::Env() : state_(std::make_unique<State>()) {
  State& s = *state_;
  fillUnimplemented(&s.table, std::make_index_sequence<kSlots>{});
  s.table.GetArrayLength = &State::getArrayLength;
  s.table.NewByteArray = &State::newByteArray;
  s.table.GetByteArrayRegion = &State::getByteArrayRegion;
  s.table.SetByteArrayRegion = &State::setByteArrayRegion;
  s.table.SetIntArrayRegion = &State::setIntArrayRegion;
  s.table.ExceptionCheck = &State::exceptionCheck;
  s.table.ExceptionClear = &State::exceptionClear;
  s.table.NewDirectByteBuffer = &State::newDirectByteBuffer;
  s.table.GetDirectBufferAddress = &State::getDirectBufferAddress;
  s.table.GetDirectBufferCapacity = &State::getDirectBufferCapacity;
  s.holder.env.functions = &s.table;
  s.holder.state = &s;
}

Env::~Env() = default;

// Stays valid for the Env's lifetime because the State is heap-allocated and never moved.
JNIEnv* Env::jni() { return &state_->holder.env; }

jbyteArray Env::array(const void* bytes, jsize length) { return state_->make(bytes, length); }

jbyteArray Env::array(std::string_view text) {
  return state_->make(text.data(), static_cast<jsize>(text.size()));
}

// A null or foreign array aborts, and the copy is taken under the lock.
std::vector<std::uint8_t> Env::bytes(jbyteArray a) const {
  const FakeArray& fa = state_->arrayOf(a, "fakejni::Env::bytes");
  std::lock_guard<std::mutex> g(state_->lock);
  return fa.data;
}

jintArray Env::intArray(jsize length) {
  // Made as length * 4 zero bytes, then marked as 4 bytes per element, so intArray(3) holds 12
  // bytes and reports length 3.
  jbyteArray a = state_->make(nullptr, length * static_cast<jsize>(sizeof(jint)));
  std::lock_guard<std::mutex> g(state_->lock);
  // at() finds the entry because make just inserted it under the same handle.
  state_->arrays.at(a)->element = sizeof(jint);
  return reinterpret_cast<jintArray>(a);
}

std::vector<jint> Env::ints(jintArray a) const {
  const FakeArray& fa = state_->arrayOf(a, "fakejni::Env::ints");
  std::lock_guard<std::mutex> g(state_->lock);
  // Integer division drops any trailing bytes that do not fill a whole int.
  std::vector<jint> out(fa.data.size() / sizeof(jint));
  if (!out.empty()) std::memcpy(out.data(), fa.data.data(), out.size() * sizeof(jint));
  return out;
}

std::string Env::text(jbyteArray a) const {
  std::vector<std::uint8_t> b = bytes(a);
  return std::string(b.begin(), b.end());
}

jobject Env::directBuffer(void* address, jlong capacity) {
  // Goes through the table function, so a pending exception or a negative capacity aborts here
  // just as it would for an export.
  return state_->newDirectByteBuffer(jni(), address, capacity);
}

// A null address with capacity 0 gives a buffer object that the direct-buffer queries treat as not
// direct.
jobject Env::heapBuffer() { return state_->makeBuffer(nullptr, 0); }

// Read without the lock, like every other access to pending.
Exception Env::pending() const { return state_->pending; }

void Env::clearPending() { state_->pending = Exception::None; }

// Set under the lock because newByteArray reads and clears it under the same lock.
void Env::failNextNewByteArray() {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->failNextNew = true;
}

}  // namespace fakejni
