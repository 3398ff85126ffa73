// zelkSvr: listening on one address, and the port a listener is bound to
// (port 0 gives a free one).
#include <jni.h>

#include <cstdio>

#include "core/address.h"
#include "core/tcp.h"
#include "jni/jarray.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpSvr.h"  // generated from the Java class
#include "svr/handles.h"

using namespace zelk::core;
using namespace zelk::svr;

namespace {

// The most of a refused text its log line shows; a longer one is cut and
// marked with "...".
constexpr jint kShownTextMax = 64;
constexpr std::size_t kAddressLineRoom = 160;

// Logs and keeps (for the calling thread) the refusal of a bind address:
// the text's first bytes, each byte outside printable ASCII as '?', so the
// line stays one line.
void refuseAddress(const char* text, jint length) {
  char shown[kShownTextMax + 1] = {};
  const jint n = length < kShownTextMax ? length : kShownTextMax;
  for (jint i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    shown[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  char msg[kAddressLineRoom];
  std::snprintf(msg, sizeof msg, "comTcpSvr:jnSvInitAt() invalid bind address(%s%s)", shown,
                length > kShownTextMax ? "..." : "");
  tcpFail(nullptr, FailStep::kBindAddress, msg, -1, 0);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvInitAt(JNIEnv* env, jclass, jint port,
                                                                   jbyteArray bindAddress) {
  clearFailure(nullptr);
  std::uint32_t addrNet = 0;  // every local address
  if (bindAddress != nullptr) {
    char text[kShownTextMax + 1] = {};
    const jint length = zelk::copyPrefixFromJava(env, bindAddress, text, kShownTextMax);
    if (length < 0) return 0;  // the array could not be read: its exception is pending
    if (length > 0 &&
        (length > kShownTextMax || !parseIPv4(text, static_cast<std::size_t>(length), &addrNet))) {
      refuseAddress(text, length);
      return 0;
    }
  }
  int rc = plat::sockStartup();
  if (rc != 0) {
    tcpFail(nullptr, FailStep::kSvStartup, "comTcpSvr:jnSvInit() WSAStartup() failed", rc);
    return 0;
  }
  TcpConn* listener = initSvTcp(port, addrNet, kWideListenBacklog);
  if (!listener) {
    plat::sockCleanup();
    return 0;
  }
  jint h = addHandle(listener, kListener, finishListener, FailStep::kSvInitNoHandle,
                     "comTcpSvr:jnSvInit() no handle");
  if (h == 0) {
    // As jnSvInit: closed and freed plainly, the closing flag untouched.
    tcpClose(connSocket(listener));
    freeTcpConn(listener);
    plat::sockCleanup();
  }
  return h;
}

JNIEXPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvPort(JNIEnv*, jclass, jint lh) {
  zelk::Lease listener(handles(), lh, kListener);
  if (!listener) return -1;
  return plat::sockLocalPort(connSocket(listener.as<TcpConn>()));
}

}  // extern "C"
