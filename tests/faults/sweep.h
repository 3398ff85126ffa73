// The fault sweep: runs an export-level scenario clean, counting every call
// it makes through the fault seam (platform/fault.h), then once for each
// call index N of one id and each plausible native error of that id (or a
// short transfer), with that call made to fail, and checks each run:
//  - no hang: the run ends within kRunLimit (a watchdog wait; a run that
//    does not is reported and its thread left behind);
//  - the result: a failure is reported with the export's documented value,
//    a success carries the right bytes (a failure reported as success, or
//    bytes lost or changed, is wrong);
//  - a failure reported by an export has its line in the library's log (in
//    the run's working directory), naming the armed error where one was
//    armed;
//  - nothing leaks: descriptors (Linux: /proc/self/fd), threads (Linux:
//    /proc/self/task), children, handle records (the registry's count);
//  - a clean run of the scenario right after works.
// A finding that one of the list in sweep.cpp (kKnown) names is counted as
// known and does not fail the case; any other fails it.
//
// Slices: the test command runs a deterministic part of the variants, every
// ZELK_FAULT_STRIDE-th (default kDefaultStride) starting at ZELK_FAULT_OFFSET
// (default: the day number, so each day covers another part); stride 1 runs
// all of it (scripts/fault-sweep.sh). Each case prints one "[sweep]" line of
// totals and one "[finding]" line per finding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"

namespace sweep {

using plat::fault::Call;

// What one run of a scenario reported.
struct Result {
  bool failed = false;  // an export gave its documented failure value
  bool wrong = false;   // a failure reported as success, or bytes lost/changed
  bool logged = true;   // false: the failure is documented to write no line
  std::string what;     // which step, for the finding line
};

struct Scenario {
  std::string name;
  // Runs the scenario once; never blocks beyond its calls' own limits.
  std::function<Result()> run;
  // The library's log file, relative to the working directory.
  std::string logPath;
};

// One armed fault: a failing call (error) or a short transfer (shortBytes).
struct Fault {
  Call call;
  std::uint32_t nth;
  int error;
  int shortBytes;  // > 0: a short transfer of at most this many bytes
};

// The errors worth trying for an id (native values); short counts for the
// transfers.
[[nodiscard]] std::vector<int> errorsFor(Call call);
[[nodiscard]] std::vector<int> shortsFor(Call call);

// Whether the fault armed for the current run is on `call` and has fired:
// a scenario that must balance what a call did (a start-up) asks it.
[[nodiscard]] bool firedOn(Call call);

// Every variant of `call` in `scenario`, in the slice of this run, is run
// and checked; findings not in the known list fail the current test.
void sweepCall(const Scenario& scenario, Call call);

// Counts the process holds now (for leak checks). -1 where not measured.
struct Census {
  int descriptors = -1;
  int threads = -1;
  int children = -1;  // 1 when any child (running or not reaped) exists
  int records = -1;
};
[[nodiscard]] Census census();
// The live handle count of the library under test (set by each suite).
extern int (*g_liveRecords)();

// Raw loopback sockets of the operating system for the peers of the
// scenarios: they bypass the layer, so the seam neither counts nor fails
// them. Every call gives up after kPeerLimitMs.
namespace raw {
using Sock = std::intptr_t;
constexpr Sock kNone = -1;
constexpr int kPeerLimitMs = 5000;
void startup();
[[nodiscard]] int freePort();
[[nodiscard]] Sock listenOn(int port);  // 127.0.0.1, backlog 4
// Accepts within ms (the wait polls so it may be ended by a flag).
[[nodiscard]] Sock acceptWithin(Sock l, int ms);
[[nodiscard]] Sock connectTo(int port);
[[nodiscard]] bool sendAll(Sock s, const std::vector<std::uint8_t>& b);
// Reads a whole frame (header + payload); false on end, failure or limit.
[[nodiscard]] bool readFrame(Sock s, std::vector<std::uint8_t>* frame);
// Reads until the peer closes or the limit passes.
void drain(Sock s);
void close(Sock s);
}  // namespace raw

}  // namespace sweep
