#include "jni/logdir.h"

#include <cstdint>
#include <vector>

#include "core/logfile.h"
#include "platform/files.h"

namespace zelk {

namespace {

// Appends code point cp to out in UTF-8.
void putUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The UTF-16 text of s as UTF-8.
std::string utf8(JNIEnv* env, jstring s) {
  const jsize n = env->GetStringLength(s);
  std::vector<jchar> units(static_cast<std::size_t>(n));
  if (n > 0) env->GetStringRegion(s, 0, n, units.data());
  if (env->ExceptionCheck()) return {};
  std::string out;
  for (jsize i = 0; i < n; ++i) {
    std::uint32_t u = units[static_cast<std::size_t>(i)];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const std::uint32_t low = units[static_cast<std::size_t>(i + 1)];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    putUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return out;
}

}  // namespace

std::string logDirProperty(JNIEnv* env) {
  std::string value;
  jclass system = env->FindClass("java/lang/System");
  if (system != nullptr) {
    jmethodID get =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = get != nullptr ? env->NewStringUTF(kLogDirProperty) : nullptr;
    if (key != nullptr) {
      auto found = static_cast<jstring>(env->CallStaticObjectMethod(system, get, key));
      if (found != nullptr && !env->ExceptionCheck()) value = utf8(env, found);
      if (found != nullptr) env->DeleteLocalRef(found);
      env->DeleteLocalRef(key);
    }
    env->DeleteLocalRef(system);
  }
  // A security manager's refusal, a missing class: read as "not set".
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    value.clear();
  }
  return value;
}

jint loadLogDir(JavaVM* vm) {
  std::string dir;
  void* env = nullptr;
  if (vm != nullptr && vm->GetEnv(&env, kJniVersion) == JNI_OK && env != nullptr) {
    dir = logDirProperty(static_cast<JNIEnv*>(env));
  }
  if (dir.empty()) {
    std::vector<char> buf(core::kLogPathRoom);
    const int n = plat::envText(kLogDirVariable, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
      core::setLogDirUnusable();
      return kJniVersion;
    }
    dir.assign(buf.data(), static_cast<std::size_t>(n));
  }
  core::setLogDir(dir.c_str());
  return kJniVersion;
}

}  // namespace zelk
