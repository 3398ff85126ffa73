// The readiness set: the server's connections waited on together, so that a
// serve loop keeps thousands of connections on a few threads.
//
// A connection added to the set is the set's until a wait reports it: one
// report per add (one shot), so exactly one worker owns a reported
// connection while it serves the frame, and adds it again when done. While
// it is in the set, the set gathers its next frame as the bytes come
// (core tcpGather), without blocking: a wait reports a connection only once
// its frame is whole, or its header invalid, or the connection ended or
// failed. The receive that follows (jnSvRecv or any other receive export)
// then takes the frame at once and reports those failures as its own. No
// worker ever waits for a slow peer's frame.
//
// Limits, both opt-in (0 = off): idle, no byte of a frame for longer than
// idleMs since the connection was added; progress, a frame not whole within
// progressMs of its first byte. Such a connection is closed by the set with
// one log line ("comTcpSvr:jnSvSetWait() idle connection closed(<ms>)" or
// "comTcpSvr:jnSvSetWait() slow frame closed(<bytes received>)") and
// reported as its negated handle, which names nothing any more. A wait
// looks at the limits every kLimitLookMs, so a connection is closed at most
// that much after its limit (plus a system timer's granularity).
#pragma once

#include <jni.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/failure.h"
#include "platform/platform.h"

namespace zelk::svr {

// How often a wait looks at the limits when one is set.
inline constexpr int kLimitLookMs = 50;
// The most reports one wait gathers.
inline constexpr int kWaitBatch = 256;
// add's result for a connection without a socket (an accept that failed):
// it has been closed, without a log line, and its handle names nothing.
inline constexpr int kAddDropped = -2;

class ReadySet {
 public:
  // A set with those limits (ms; 0 or below: off), a poller and a start-up
  // of the socket library of its own (so that its sockets outlive the
  // listener's start-up), or null after a line and with the cause kept for the calling thread
  // ("comTcpSvr:jnSvSetInit() poller failed"). Any thread.
  [[nodiscard]] static ReadySet* create(int idleMs, int progressMs);

  // Closes every connection still in the set (no log line, as a stop
  // closes them), releases the poller and ends the set's start-up. The set's finalizer: no other
  // call uses the set.
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // Watches the connection (a handle of this library) for one report. With a
  // progress limit set, the connection's watchdog limit becomes that limit,
  // so that an answer a peer does not take in also ends in time. Returns 0;
  // kAddDropped for a connection that has no socket (closed here, quietly);
  // -1 for an unknown handle or after the line "comTcpSvr:jnSvSetAdd()
  // watch failed" (the cause kept in the connection). Never blocks beyond
  // the set's lock; any thread.
  int add(jint connection);

  // Waits up to timeoutMs (negative: no limit) for reports and writes up to
  // room (1..kWaitBatch) of them to out: a connection's handle (its frame
  // is whole, or it ended: receive it) or a negated handle (closed by a
  // limit). Returns the count; 0 when the time ran out, wake() was called
  // or the set is ending; -1 after the line "comTcpSvr:jnSvSetWait() wait
  // failed" (cause kept for the calling thread). One thread waits at a
  // time; blocks in the poller, gathers, and closes connections over limit.
  int wait(jint* out, int room, int timeoutMs);

  // Ends the wait under way (or the next one). 0, or -1 when the poller
  // refused. Any thread; never blocks.
  int wake();

  // Marks the set ending: waits return 0 from now on. Any thread.
  void end();

 private:
  struct Watched {
    plat::Socket socket;
    std::uint32_t since;      // tick when added
    std::uint32_t firstByte;  // tick of the frame's first byte
    bool gathering;           // part of a frame has come
    bool armed;               // the poller may report it
  };
  ReadySet(plat::Poller* poller, int idleMs, int progressMs);
  // A reported connection: gather, then report it or watch it again.
  bool onReady(jint h, jint* out, int* count);
  // Takes the connections over a limit out of the set (at most room).
  int overLimit(jint* out, int room);

  plat::Poller* poller_;
  const int idleMs_;
  const int progressMs_;
  std::uint32_t lastLook_ = 0;  // the waiter's own
  std::mutex mu_;               // guards watched_; taken before the poller's
  std::unordered_map<jint, Watched> watched_;
  std::mutex wakeMu_;
  bool woken_ = false;   // guarded by wakeMu_
  bool ending_ = false;  // guarded by wakeMu_
};

// Closes a connection of this library at once: its handle is retired, a
// call inside it woken, and its record closed and freed by the last call
// out. With line non-null, that line is written (and kept) first. Any
// thread; never blocks beyond the close's linger.
void closeConnection(jint connection, core::FailStep step, const char* line, int number);

}  // namespace zelk::svr
