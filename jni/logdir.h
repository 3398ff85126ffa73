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
// the logs unusable: core::setLogDirUnusable). A directory that cannot be
// written is not checked: its lines are lost, as in a current directory
// that cannot be written. Returns kJniVersion, what JNI_OnLoad returns.
// vm may be null (the variable alone). The loading thread.
jint loadLogDir(JavaVM* vm);

}  // namespace zelk
