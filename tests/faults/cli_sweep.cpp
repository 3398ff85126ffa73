// The fault sweep over the client library's exports (built into this program
// with the core and the platform layer, so the seam armed here is the one
// the exports use). A peer on loopback answers each frame with the same
// frame. Scenarios: an echo (init, resolve through the resolver seam,
// connect, send, receive, close, term) and a watchdog abort (a receive the
// peer never answers, cut by a short limit set on the record).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/tcp.h"
#include "jni/registry.h"
#include "marlovex_corvane_zelkTcpCli.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/faults/sweep.h"
#include "tests/wire/wire.h"

namespace {

using sweep::Call;
using sweep::Result;
namespace raw = sweep::raw;

constexpr jint kComp = 0x47;
constexpr std::size_t kPayload = 300;
constexpr char kHost[] = "echo.zelk.test";
// The limit the abort scenario gives its receive, in place of the exports'
// 30 s minimum: the record's own field, set through the registry.
constexpr std::int32_t kAbortLimitMs = 300;
// When the aborted receive has overrun its limit: the limit, the timer's
// resolution (Windows: 1 s) and room for a loaded machine; below the peer's
// own limit (sweep.h), which would end the receive otherwise.
constexpr auto kAbortLate = std::chrono::milliseconds(3000);
// The pause between connection attempts in the sweep.
constexpr std::uint32_t kPauseMs = 5;
constexpr int kClientKind = 1;  // cli/cli.cpp's kind of record

// The resolver seam: the made-up name is loopback, unless the sweep fails
// this lookup.
int resolve(const char* name, std::uint32_t* addrNet) {
  if (int err = 0; plat::fault::hit(Call::resolveIPv4, &err)) return err;
  if (std::strcmp(name, kHost) != 0) return -2;
  *addrNet = wire::loopback(0).addrNet;
  return 0;
}

// A loopback peer: accepts connections one after another until stopped;
// answers every frame with the same frame when `echo`, else only reads.
class Peer {
 public:
  explicit Peer(bool echo) : echo_(echo) {
    port_ = raw::freePort();
    listener_ = raw::listenOn(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    raw::close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      raw::Sock s = raw::acceptWithin(listener_, 20);
      if (s == raw::kNone) continue;
      wire::Bytes f;
      while (!stop_ && echo_ && raw::readFrame(s, &f) && raw::sendAll(s, f)) {
      }
      if (!echo_) raw::drain(s);
      raw::close(s);
    }
  }
  bool echo_;
  int port_ = -1;
  raw::Sock listener_ = raw::kNone;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Init, resolve, connect: the handle, or 0 with r set.
jint connected(fakejni::Env& env, const Peer& peer, Result* r) {
  const jint h = Java_marlovex_corvane_zelkTcpCli_jnClInit(env.jni(), nullptr, kComp);
  if (h == 0) {
    r->failed = true;
    r->logged = false;  // unless the start-up failed, which the log shows
    r->what = "jnClInit 0";
    // The start-up, if it succeeded, is ended with handle 0.
    if (!sweep::firedOn(Call::sockStartup)) {
      Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, 0);
    }
    return 0;
  }
  if (Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(env.jni(), nullptr, h, env.array(kHost)) != 0) {
    r->failed = true;
    r->what = "jnClGetAddr -1";
  } else if (Java_marlovex_corvane_zelkTcpCli_jnClConnect(env.jni(), nullptr, h, peer.port(), 30) !=
             0) {
    r->failed = true;
    r->what = "jnClConnect -1";
  } else {
    return h;
  }
  Java_marlovex_corvane_zelkTcpCli_jnClClose(env.jni(), nullptr, h);
  Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h);
  return 0;
}

Result echo() {
  Result r;
  fakejni::Env env;
  Peer peer(true);
  const jint h = connected(env, peer, &r);
  if (h == 0) return r;
  const wire::Bytes payload = wire::pattern(kPayload, static_cast<unsigned>(peer.port()));
  if (Java_marlovex_corvane_zelkTcpCli_jnClSend(env.jni(), nullptr, h,
                                                env.array(payload.data(), kPayload),
                                                static_cast<jint>(kPayload)) != 0) {
    r.failed = true;
    r.what = "jnClSend -1";
  } else if (jbyteArray got = Java_marlovex_corvane_zelkTcpCli_jnClRecv(env.jni(), nullptr, h);
             got == nullptr) {
    r.failed = true;
    r.what = "jnClRecv null";
  } else if (env.bytes(got) != payload) {
    r.wrong = true;
    r.what = "jnClRecv: payload changed";
  } else if (Java_marlovex_corvane_zelkTcpCli_jnClGetComp(env.jni(), nullptr, h) != kComp) {
    r.wrong = true;
    r.what = "jnClGetComp: comp changed";
  }
  Java_marlovex_corvane_zelkTcpCli_jnClClose(env.jni(), nullptr, h);
  Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h);
  return r;
}

// echo with the frame sent from and received into a direct buffer.
Result echoDirect() {
  Result r;
  fakejni::Env env;
  Peer peer(true);
  const jint h = connected(env, peer, &r);
  if (h == 0) return r;
  wire::Bytes out = wire::pattern(kPayload, static_cast<unsigned>(peer.port()));
  wire::Bytes in(kPayload, 0);
  const jobject from = env.directBuffer(out.data(), static_cast<jlong>(kPayload));
  const jobject into = env.directBuffer(in.data(), static_cast<jlong>(kPayload));
  jlong got = 0;
  if (Java_marlovex_corvane_zelkTcpCli_jnClSendDirect(env.jni(), nullptr, h, from, 0,
                                                      static_cast<jint>(kPayload)) != 0) {
    r.failed = true;
    r.what = "jnClSendDirect -1";
  } else if (got = Java_marlovex_corvane_zelkTcpCli_jnClRecvDirect(env.jni(), nullptr, h, into, 0,
                                                                   static_cast<jint>(kPayload));
             got == -1) {
    r.failed = true;
    r.what = "jnClRecvDirect -1";
  } else if (got != ((jlong{kComp} << 32) | jlong{kPayload}) || in != out) {
    r.wrong = true;
    r.what = "jnClRecvDirect: another frame or result";
  }
  Java_marlovex_corvane_zelkTcpCli_jnClClose(env.jni(), nullptr, h);
  Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h);
  return r;
}

// The receive is never answered: the watchdog must end it with null and
// its "time-out process" line. That is this scenario's success. When the
// receive's timer cannot be set, the receive runs unguarded, as documented
// (logged with "timeSetEvent() failed" and the error): it then ends only
// when the peer gives up (its own limit), with null, a failure reported
// and logged, not an overrun.
Result watchdogAbort() {
  Result r;
  fakejni::Env env;
  Peer peer(false);
  const jint h = connected(env, peer, &r);
  if (h == 0) return r;
  {
    zelk::Lease rec(zelk::processRegistry(), h, kClientKind);
    if (rec) rec.as<zelk::core::TcpConn>()->timeout = kAbortLimitMs;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (Java_marlovex_corvane_zelkTcpCli_jnClRecv(env.jni(), nullptr, h) != nullptr) {
    r.wrong = true;
    r.what = "jnClRecv gave a frame nobody sent";
  } else if (std::chrono::steady_clock::now() - t0 <= kAbortLate) {
    // aborted in time
  } else if (sweep::firedOn(Call::timerSet)) {
    r.failed = true;
    r.what = "jnClRecv unguarded (no timer) ended by the peer";
  } else {
    r.wrong = true;
    r.what = "jnClRecv blocked past its limit";
  }
  Java_marlovex_corvane_zelkTcpCli_jnClClose(env.jni(), nullptr, h);
  Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h);
  return r;
}

int liveRecords() {
  zelk::HandleRegistry* reg = zelk::processRegistry();
  return reg ? reg->liveCount() : 0;
}

class CliSweep : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    sweep::g_liveRecords = liveRecords;
    zelk::core::setResolver(resolve);
    zelk::core::setConnectPauseMs(kPauseMs);
    // Warm-up: the state made on first use (registry, token table, timer
    // thread, the dead descriptor) exists before any census.
    (void)echo();
    (void)watchdogAbort();
  }
};

TEST_P(CliSweep, Echo) {
  sweep::sweepCall({"cli-echo", echo, "cliError.log"}, static_cast<Call>(GetParam()));
}

TEST_P(CliSweep, EchoThroughDirectBuffers) {
  sweep::sweepCall({"cli-echo-direct", echoDirect, "cliError.log"}, static_cast<Call>(GetParam()));
}

TEST_P(CliSweep, WatchdogAbort) {
  sweep::sweepCall({"cli-abort", watchdogAbort, "cliError.log"}, static_cast<Call>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, CliSweep, ::testing::Range(0, plat::fault::kCallCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(plat::fault::callName(static_cast<Call>(info.param)));
                         });

}  // namespace
