// The fault sweep over the server library's exports (built into this
// program with the core and the platform layer, so the seam armed here is
// the one the exports use). The scenario: a peer connects and sends one
// frame; the server accepts, waits for it, receives it, echoes it, closes
// the connection and ends the listener.
#include <gtest/gtest.h>

#include <thread>

#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpSvr.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/faults/sweep.h"
#include "tests/wire/wire.h"

namespace {

using sweep::Call;
using sweep::Result;
namespace raw = sweep::raw;

constexpr std::uint8_t kComp = 0x35;
constexpr std::size_t kPayload = 300;

// direct: the frame is received into and answered from a direct buffer
// (the wait, the receive and the comp in one call; header and payload
// sent together), instead of select, receive, get-comp and send.
Result echoWith(bool direct) {
  Result r;
  fakejni::Env env;
  const int port = raw::freePort();
  const wire::Bytes payload = wire::pattern(kPayload, static_cast<unsigned>(port));
  const wire::Bytes sent = wire::frame(kComp, payload);

  const jint lh = Java_marlovex_corvane_zelkTcpSvr_jnSvInit(env.jni(), nullptr, port);
  if (lh == 0) {
    r.failed = true;
    r.what = "jnSvInit 0";
    // No listener: the start-up, if it succeeded, is ended with handle 0.
    if (!sweep::firedOn(Call::sockStartup)) {
      Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(env.jni(), nullptr, 0);
    }
    return r;
  }
  // The peer: connects, sends the frame, reads the answer, waits for the
  // server's close. Raw sockets: the seam never touches them.
  wire::Bytes answer;
  bool answered = false;
  std::thread peer([&] {
    raw::Sock s = raw::connectTo(port);
    if (s == raw::kNone) return;
    if (raw::sendAll(s, sent)) answered = raw::readFrame(s, &answer);
    raw::drain(s);
    raw::close(s);
  });

  bool sendOk = false;
  wire::Bytes mem(kPayload + 16, 0);
  const jobject buf = env.directBuffer(mem.data(), static_cast<jlong>(mem.size()));
  const jint ch = Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(env.jni(), nullptr, lh);
  if (ch == 0) {
    r.failed = true;
    r.logged = false;  // a record not allocated: documented without a line
    r.what = "jnSvAccept 0";
  } else if (direct) {
    const jlong got = Java_marlovex_corvane_zelkTcpSvr_jnSvRecvDirect(
        env.jni(), nullptr, ch, buf, 16, static_cast<jint>(kPayload));
    if (got == -1) {
      r.failed = true;
      r.what = "jnSvRecvDirect -1";
    } else if (got != ((jlong{kComp} << 32) | jlong{kPayload}) ||
               wire::Bytes(mem.begin() + 16, mem.end()) != payload) {
      r.wrong = true;
      r.what = "jnSvRecvDirect: another frame or result";
    } else if (Java_marlovex_corvane_zelkTcpSvr_jnSvSendDirect(env.jni(), nullptr, ch, buf, 16,
                                                               static_cast<jint>(kPayload)) != 0) {
      r.failed = true;
      r.what = "jnSvSendDirect -1";
    } else {
      sendOk = true;
    }
  } else if (Java_marlovex_corvane_zelkTcpSvr_jnSvSelect(env.jni(), nullptr, ch) != 0) {
    r.failed = true;
    r.what = "jnSvSelect -1";
  } else if (jbyteArray got = Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(env.jni(), nullptr, ch);
             got == nullptr) {
    r.failed = true;
    r.what = "jnSvRecv null";
  } else if (env.bytes(got) != payload) {
    r.wrong = true;
    r.what = "jnSvRecv: payload changed";
  } else if (Java_marlovex_corvane_zelkTcpSvr_jnSvGetComp(env.jni(), nullptr, ch) != kComp) {
    r.wrong = true;
    r.what = "jnSvGetComp: comp changed";
  } else if (Java_marlovex_corvane_zelkTcpSvr_jnSvSend(env.jni(), nullptr, ch, got,
                                                       static_cast<jint>(kPayload)) != 0) {
    r.failed = true;
    r.what = "jnSvSend -1";
  } else {
    sendOk = true;
  }
  if (ch != 0) Java_marlovex_corvane_zelkTcpSvr_jnSvClose(env.jni(), nullptr, ch);
  Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(env.jni(), nullptr, lh);
  peer.join();
  if (sendOk && (!answered || answer != sent)) {
    r.wrong = true;
    r.what = answered ? "jnSvSend 0, the peer got other bytes" : "jnSvSend 0, nothing arrived";
  }
  return r;
}

int liveRecords() {
  zelk::HandleRegistry* reg = zelk::processRegistry();
  return reg ? reg->liveCount() : 0;
}

class SvrSweep : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    sweep::g_liveRecords = liveRecords;
    // Warm-up: the process-wide state made on first use (the registry, the
    // dead descriptor of interrupts) exists before any census.
    (void)echoWith(false);
  }
};

TEST_P(SvrSweep, Echo) {
  sweep::sweepCall({"svr-echo", [] { return echoWith(false); }, "svrError.log"},
                   static_cast<Call>(GetParam()));
}

TEST_P(SvrSweep, EchoThroughADirectBuffer) {
  sweep::sweepCall({"svr-echo-direct", [] { return echoWith(true); }, "svrError.log"},
                   static_cast<Call>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, SvrSweep, ::testing::Range(0, plat::fault::kCallCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(plat::fault::callName(static_cast<Call>(info.param)));
                         });

}  // namespace
