// The log directory as a library reads it while it loads: the system
// property zelk.log.dir, else the environment variable ZELK_LOG_DIR, else
// none (the current directory). Each library's JNI_OnLoad calls loadLogDir
// once; its logs then go to that directory (core/logfile.h).
#pragma once

#include <jni.h>

#include <string>

namespace zelk {

inline constexpr char kLogDirProperty[] = "zelk.log.dir";
inline constexpr char kLogDirVariable[] = "ZELK_LOG_DIR";
// The JNI version the libraries ask for and report from JNI_OnLoad.
inline constexpr jint kJniVersion = JNI_VERSION_1_6;

// logDirProperty: the system property zelk.log.dir through env, in UTF-8
// (proper UTF-8, not the JVM's modified form; a lone surrogate becomes
// U+FFFD); empty when it is not set, is empty, or cannot be read (an
// exception thrown by System.getProperty is cleared: none is left pending).
// Local references it makes are deleted. The calling thread's env.
[[nodiscard]] std::string logDirProperty(JNIEnv* env);

// loadLogDir: reads the directory (the property through vm's env for this
// thread, when vm gives one; else, or when the property is not set or is
// empty, the environment variable; set and not empty wins) and sets it as
// the log directory (core::setLogDir; a value too long for a path makes
// the logs unusable: core::setLogDirUnusable). Then checks it
// (core::logDirStatus): when the log at logPath (the library's, e.g.
// "./svrError.log") cannot be written there, says so once on standard
// error (which log, where, and the system's reason), since its lines would
// otherwise be lost without a word. Returns kJniVersion, what JNI_OnLoad
// returns. vm may be null (the variable alone). The loading thread.
jint loadLogDir(JavaVM* vm, const char* logPath);

// logDirArray: the log directory in use as a new Java byte array (UTF-8;
// empty for the current directory); null when the JVM could not make one
// (its OutOfMemoryError stays pending). What jnSvLogDir, jnClLogDir and
// jnLogDir return. Any thread.
[[nodiscard]] jbyteArray logDirArray(JNIEnv* env);

// logDirError: 0 when a log can be written in the log directory now, else
// the native error why not (core::logDirStatus: checked by this call). What
// jnSvLogDirError, jnClLogDirError and jnLogDirError return. Blocks on the
// file system; any thread.
[[nodiscard]] jint logDirError();

}  // namespace zelk
