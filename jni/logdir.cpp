/*
 * Works out the log directory for a library as it loads and hands it to the core log code. It
 * tries the system property first, read through JNI and decoded from the JVM's UTF-16 into proper
 * UTF-8. When the property is empty it uses the environment variable, then reports once on
 * standard error when the library's log cannot be written there. logDirArray and logDirError keep
 * no state of their own and only query core::logDirStatus.
 */
#include "jni/logdir.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/logfile.h"
#include "jni/jarray.h"
#include "platform/errtext.h"
#include "platform/files.h"

namespace zelk {

namespace {

// Appends code point cp to out in UTF-8.
void putUtf8(std::string& out, std::uint32_t cp) {
  // Each branch writes the shortest form: 1 byte below U+0080, 2 below U+0800, 3 below U+10000,
  // else 4. For example, U+00E9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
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

// Written in place of an unpaired surrogate, which has no UTF-8 encoding.
constexpr std::uint32_t kReplacement = 0xFFFD;

// The UTF-16 text of s as UTF-8.
std::string utf8(JNIEnv* env, jstring s) {
  // The raw UTF-16 units are copied out rather than taken through GetStringUTFChars, whose
  // modified UTF-8 would split a supplementary character into two 3-byte halves.
  const jsize n = env->GetStringLength(s);
  std::vector<jchar> units(static_cast<std::size_t>(n));
  if (n > 0) env->GetStringRegion(s, 0, n, units.data());
  // A failed region read gives an empty result, which callers treat as not set.
  if (env->ExceptionCheck()) return {};
  std::string out;
  for (jsize i = 0; i < n; ++i) {
    std::uint32_t u = units[static_cast<std::size_t>(i)];
    // A high surrogate followed by a low one is one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes. The i + 1 < n test keeps a
    // trailing high surrogate from reading past the end.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const std::uint32_t low = units[static_cast<std::size_t>(i + 1)];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Any surrogate that reaches this point had no partner.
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
    // The key is made only when the method was found. Each failure leaves value empty and falls
    // through to the reference cleanup and the exception check below.
    jstring key = get != nullptr ? env->NewStringUTF(kLogDirProperty) : nullptr;
    if (key != nullptr) {
      auto found = static_cast<jstring>(env->CallStaticObjectMethod(system, get, key));
      // The result is decoded only when no exception is pending, since a throwing call's return
      // value means nothing.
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

namespace {

// The file name of a log's path: what follows its last separator.
const char* fileName(const char* path) {
  // Both slash kinds count, so a Windows path also yields its name. For example, "./svrError.log"
  // gives "svrError.log", and a path with no separator comes back whole.
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Says on standard error, once, that the log at logPath cannot be written
// where the library writes it.
void reportUnusable(const char* logPath) {
  // logDirStatus writes the directory into dir and returns 0 when the log is writable, in which
  // case nothing is printed.
  std::vector<char> dir(core::kLogPathRoom);
  const int error = core::logDirStatus(dir.data(), dir.size());
  if (error == 0) return;
  char why[256];
  plat::errorText(error, why, sizeof why);
  // A directory too long for a path was not kept: it is named, not shown.
  const std::string where = dir[0] != '\0' ? "the log directory " + std::string(dir.data())
                            : error == plat::kNameTooLong ? std::string("the log directory")
                                                          : std::string("the current directory");
  std::fprintf(stderr, "zelk: %s cannot be written in %s: %s (error %d); its lines are lost\n",
               fileName(logPath), where.c_str(), why, error);
  std::fflush(stderr);
}

}  // namespace

jint loadLogDir(JavaVM* vm, const char* logPath) {
  std::string dir;
  void* env = nullptr;
  // GetEnv succeeds only on a thread attached to vm. Otherwise, or with a null vm, the property is
  // skipped and the variable alone decides.
  if (vm != nullptr && vm->GetEnv(&env, kJniVersion) == JNI_OK && env != nullptr) {
    dir = logDirProperty(static_cast<JNIEnv*>(env));
  }
  // An empty property counts as unset and falls back to the variable.
  if (dir.empty()) {
    std::vector<char> buf(core::kLogPathRoom);
    const int n = plat::envText(kLogDirVariable, buf.data(), static_cast<int>(buf.size()));
    // A negative result from envText marks the logs unusable instead of setting a directory. The
    // report still gives the system's reason.
    if (n < 0) {
      core::setLogDirUnusable();
      reportUnusable(logPath);
      return kJniVersion;
    }
    // Exactly n bytes are taken, not a run up to a terminator.
    dir.assign(buf.data(), static_cast<std::size_t>(n));
  }
  core::setLogDir(dir.c_str());
  // The check runs after setLogDir so that it sees the directory just set. An empty dir here means
  // neither source gave one.
  reportUnusable(logPath);
  return kJniVersion;
}

jbyteArray logDirArray(JNIEnv* env) {
  std::vector<char> dir(core::kLogPathRoom);
  (void)core::logDirStatus(dir.data(), dir.size());
  return newJavaArray(env, dir.data(), static_cast<jint>(std::strlen(dir.data())));
}

jint logDirError() {
  // A one-byte buffer is enough, because only the returned error is used.
  char dir[1];
  return core::logDirStatus(dir, sizeof dir);
}

}  // namespace zelk
