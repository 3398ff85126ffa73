// zelkCli: connecting with the connection's own limits: a time limit in
// milliseconds with no minimum, and its own attempts and pause.
#include <jni.h>

#include "cli/handles.h"
#include "core/tcp.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpCli.h"  // generated from the Java class

using namespace zelk::core;
using namespace zelk::cli;

namespace {
// What jnClConnectWith returns for arguments out of range.
constexpr jint kRefused = -2;
}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClConnectWith(JNIEnv*, jclass, jint h,
                                                                        jint port, jint limitMs,
                                                                        jint attempts,
                                                                        jint pauseMs) {
  zelk::Lease rec(handles(), h, kClient);
  if (!rec) return -1;
  clearFailure(rec.as<TcpConn>());
  if (limitMs < 1 || attempts < 1 || pauseMs < 0) return kRefused;
  const ConnectPlan plan{attempts, static_cast<std::uint32_t>(pauseMs)};
  return connectTcpWith(rec.as<TcpConn>(), port, limitMs, plan) == 0 ? 0 : -1;
}

}  // extern "C"
