#include "tests/faults/sweep.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
// (after winsock2.h)
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace sweep {

int (*g_liveRecords)() = nullptr;

namespace {
std::atomic<int> g_armedCall{-1};  // the id armed for the current run, -1 = none
}  // namespace

bool firedOn(Call call) {
  return g_armedCall.load() == static_cast<int>(call) && plat::fault::firedCount() > 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long one run may take before it counts as a hang: well above the
// slowest documented run (a bind retried three times, 2 s apart).
constexpr auto kRunLimit = std::chrono::seconds(20);
// The default slice of the test command: every kDefaultStride-th variant.
constexpr int kDefaultStride = 2;

#if defined(_WIN32)
constexpr int kNoBufs = WSAENOBUFS;
constexpr int kNoDescriptor = WSAEMFILE;
constexpr int kReset = WSAECONNRESET;
constexpr int kAborted = WSAECONNABORTED;
constexpr int kTimedOut = WSAETIMEDOUT;
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kUnreachable = WSAENETUNREACH;
constexpr int kInUse = WSAEADDRINUSE;
constexpr int kAccess = WSAEACCES;
constexpr int kNotConn = WSAENOTCONN;
constexpr int kNotSock = WSAENOTSOCK;
constexpr int kInval = WSAEINVAL;
constexpr int kNetDown = WSAENETDOWN;
constexpr int kNoName = WSAHOST_NOT_FOUND;
constexpr int kTryAgain = WSATRY_AGAIN;
constexpr int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr int kNoFile = ERROR_FILE_NOT_FOUND;
constexpr int kAgain = ERROR_NOT_ENOUGH_MEMORY;
constexpr int kPerm = ERROR_ACCESS_DENIED;
constexpr int kNoChild = ERROR_INVALID_HANDLE;
constexpr int kBadHandle = ERROR_INVALID_HANDLE;
constexpr int kIo = ERROR_WRITE_FAULT;
constexpr int kNoSpace = ERROR_DISK_FULL;
#else
constexpr int kNoBufs = ENOBUFS;
constexpr int kNoDescriptor = EMFILE;
constexpr int kReset = ECONNRESET;
constexpr int kAborted = ECONNABORTED;
constexpr int kTimedOut = ETIMEDOUT;
constexpr int kRefused = ECONNREFUSED;
constexpr int kUnreachable = ENETUNREACH;
constexpr int kInUse = EADDRINUSE;
constexpr int kAccess = EACCES;
constexpr int kNotConn = ENOTCONN;
constexpr int kNotSock = ENOTSOCK;
constexpr int kInval = EINVAL;
constexpr int kNetDown = ENETDOWN;
constexpr int kNoName = EAI_NONAME;
constexpr int kTryAgain = EAI_AGAIN;
constexpr int kNoMemory = ENOMEM;
constexpr int kNoFile = ENOENT;
constexpr int kAgain = EAGAIN;
constexpr int kPerm = EPERM;
constexpr int kNoChild = ECHILD;
constexpr int kBadHandle = EBADF;
constexpr int kIo = EIO;
constexpr int kNoSpace = ENOSPC;
#endif

// ------------------------------------------------------------ known findings --

// Faults the sweep shows that are being fixed elsewhere; each entry matches
// a scenario, an id, N (0 = any), an error (0 = any) and a kind of finding
// ("" = any). A hang or a crash cannot be left running: those entries are
// skipped before the run. The list empties as the fixes land.
struct Known {
  const char* scenario;
  Call call;
  std::uint32_t nth;
  int error;
  const char* kind;
  const char* reason;
};

// Empty: every finding fails its case. (The last entries went with the
// fixes of the accept loop's logging, the launcher's storage, reaps and
// kills, and the abort's shutdown fallback.)
const std::vector<Known> kKnown = {};

// Kinds of finding a run cannot be left to show: skipped before the run.
bool notRunnable(const char* kind) {
  return std::strcmp(kind, "hang") == 0 || std::strcmp(kind, "abort") == 0;
}

const Known* knownFor(const std::string& scenario, const Fault& f, const std::string& kind) {
  for (const Known& k : kKnown) {
    if (scenario.rfind(k.scenario, 0) != 0 || k.call != f.call) continue;
    if (k.nth != 0 && k.nth != f.nth) continue;
    if (k.error != 0 && (f.shortBytes > 0 || k.error != f.error)) continue;
    if (k.kind[0] != '\0' && kind != k.kind) continue;
    return &k;
  }
  return nullptr;
}

// --------------------------------------------------------------- the slice --

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int stride() {
  const int s = envInt("ZELK_FAULT_STRIDE", kDefaultStride);
  return s < 1 ? 1 : s;
}

int offset() {
  const long day = static_cast<long>(std::time(nullptr) / 86400);
  return envInt("ZELK_FAULT_OFFSET", static_cast<int>(day % 1000));
}

// ------------------------------------------------------------------- logs --

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether text holds the number on its own (not as part of a longer one).
bool mentions(const std::string& text, int number) {
  const std::string n = std::to_string(number);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
    const bool before = at > 0 && (digit(text[at - 1]) || text[at - 1] == '-');
    const bool after = at + n.size() < text.size() && digit(text[at + n.size()]);
    if (!before && !after) return true;
  }
  return false;
}

bool isLogCall(Call c) {
  return c == Call::osFopen || c == Call::osFwrite || c == Call::osFclose ||
         c == Call::osFileCheck || c == Call::osTruncate || c == Call::osDirCheck;
}

// -------------------------------------------------------------------- runs --

// Runs the scenario on a thread of its own and waits at most kRunLimit. A
// run that does not end leaves its thread behind, detached, with the state
// it shares.
bool runWithin(const Scenario& s, Result* out) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result r;
  };
  auto st = std::make_shared<State>();
  std::thread([st, run = s.run] {
    Result r = run();
    std::lock_guard lock(st->m);
    st->r = r;
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->m);
  if (!st->cv.wait_for(lock, kRunLimit, [&] { return st->done; })) return false;
  *out = st->r;
  return true;
}

std::string describe(const Fault& f) {
  char buf[96];
  if (f.shortBytes > 0) {
    std::snprintf(buf, sizeof buf, "%s N=%u short=%d", plat::fault::callName(f.call), f.nth,
                  f.shortBytes);
  } else {
    std::snprintf(buf, sizeof buf, "%s N=%u error=%d", plat::fault::callName(f.call), f.nth,
                  f.error);
  }
  return buf;
}

struct Totals {
  int runs = 0, handled = 0, absorbed = 0, notReached = 0, known = 0, skipped = 0, findings = 0;
};

}  // namespace

std::vector<int> errorsFor(Call c) {
  switch (c) {
    case Call::sockStartup:
      return {kNoBufs};
    case Call::sockCleanup:
      return {kNetDown};
    case Call::sockCreate:
      return {kNoDescriptor, kNoBufs};
    case Call::sockClose:
      return {kIo};
    case Call::sockSetLinger:
      return {kInval};
    case Call::sockSend:
    case Call::sockSendPair:
      return {kReset, kAborted, kNoBufs};
    case Call::sockRecv:
    case Call::sockRecvPair:
      return {kReset, kTimedOut};
    case Call::sockShutdownSend:
      return {kNotConn, kNoBufs};
    case Call::sockInterrupt:
      return {kNotSock};
    case Call::sockPrepareListener:
      return {kInval};
    case Call::sockBind:
      return {kInUse, kAccess};
    case Call::sockListen:
      return {kInUse, kNoBufs};
    case Call::sockAccept:
      return {kAborted, kNoDescriptor, kNoBufs};
    case Call::sockConnect:
      return {kRefused, kTimedOut, kUnreachable};
    case Call::sockWaitReadable:
      return {kNoMemory};
    case Call::sockWaitData:
      return {kReset, kNoMemory};
    case Call::sockLocalPort:
      return {kBadHandle};
    case Call::resolveIPv4:
      return {kNoName, kTryAgain};
    case Call::timerSet:
      return {kAgain, kNoMemory};
    case Call::procSystem:
      return {kAgain};
    case Call::procStart:
      return {kNoFile, kAgain, kNoMemory};
    case Call::procWait:
      return {kNoChild};
    case Call::procKill:
      return {kPerm};
    case Call::procClose:
      return {};
    case Call::osShutdown:
      return {kNotConn, kNoBufs};
    case Call::osDup:
      return {kNoDescriptor};
    case Call::osPoll:
      return {kNoMemory};
    case Call::osWaitid:
      return {kNoChild};
    case Call::osWaitpid:
      return {kNoChild};
    case Call::osKill:
      return {kPerm};
    case Call::osPidfdOpen:
      return {kNoDescriptor};
    case Call::osCancelIoEx:
      return {kBadHandle};
    case Call::osFopen:
      return {kNoDescriptor};
    case Call::osFwrite:
      return {kNoSpace};
    case Call::osFclose:
      return {kIo};
    case Call::osThreadStart:
      return {kAgain};
    case Call::alloc:
      return {kNoMemory};
    case Call::osGetExitCodeProcess:
      return {kBadHandle};
    case Call::osShutdownBoth:
      return {kNotConn, kNoBufs};
    case Call::pollerCreate:
      return {kNoDescriptor, kNoMemory};
    case Call::pollerArm:
    case Call::pollerForget:
      return {kNoMemory, kBadHandle};
    case Call::pollerWait:
      return {kNoMemory};
    case Call::pollerWake:
      return {kNoBufs};
    case Call::sockRecvNow:
      return {kReset};
    case Call::osFileCheck:
      return {kIo};
    case Call::osTruncate:
      return {kIo};
    case Call::osDirCheck:
      return {kAccess};
    case Call::kCount:
      break;
  }
  return {};
}

std::vector<int> shortsFor(Call c) {
  switch (c) {
    case Call::sockSend:
    case Call::sockRecv:
    case Call::sockSendPair:
    case Call::sockRecvPair:
    case Call::sockRecvNow:
      return {1, 3};
    case Call::sockWaitData:
      return {1};
    default:
      return {};
  }
}

Census census() {
  Census c;
#if defined(__linux__)
  namespace fs = std::filesystem;
  std::error_code ec;
  c.descriptors = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++c.descriptors;
  }
  c.threads = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++c.threads;
  }
#endif
#if !defined(_WIN32)
  siginfo_t si{};
  c.children = waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 ? 1 : 0;
#endif
  if (g_liveRecords) c.records = g_liveRecords();
  return c;
}

namespace {

// How long the census may lag a run that just ended: a close the system
// finishes a moment later, a child the process library reaps on its reaper
// thread (which looks again after a pause of up to 500 ms and ends once
// nothing is left to reap), with room for a loaded machine.
constexpr auto kSettleLimit = std::chrono::seconds(3);
constexpr auto kSettleLook = std::chrono::milliseconds(20);

// The census after a run, looked at again until it is back to where it was
// or kSettleLimit has passed; what is still above it counts as a leak.
std::string leakOf(const Census& before) {
  std::string what;
  const auto end = Clock::now() + kSettleLimit;
  for (;;) {
    const Census now = census();
    what.clear();
    if (now.descriptors > before.descriptors) what += " descriptors";
    if (now.threads > before.threads) what += " threads";
    if (now.children > before.children) what += " children";
    if (now.records > before.records) what += " records";
    if (what.empty() || Clock::now() > end) return what;
    std::this_thread::sleep_for(kSettleLook);
  }
}

// An injected ECHILD from waitpid tells the process library that the child
// is no longer its own, as when something else in the process has reaped
// it, and the library rightly forgets it. The seam cannot make that true;
// the sweep does, after the run: it reaps the children that end within
// kSettleLimit, as that something else would have. (Only then: any other
// run's zombie is the library's and counts as a leak.)
void reapAsSomethingElse() {
#if !defined(_WIN32)
  const auto end = Clock::now() + kSettleLimit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0 || Clock::now() > end) return;  // no child left, or one runs on
    std::this_thread::sleep_for(kSettleLook);
  }
#endif
}

}  // namespace

void sweepCall(const Scenario& scenario, Call call) {
  // The clean run, once per scenario and process: it must work, and it
  // gives the count of calls of every id.
  static std::map<std::string, std::vector<std::uint32_t>> counts;
  if (counts.count(scenario.name) == 0) {
    plat::fault::reset();
    Result clean;
    ASSERT_TRUE(runWithin(scenario, &clean)) << scenario.name << ": the clean run hangs";
    ASSERT_FALSE(clean.failed || clean.wrong) << scenario.name << ": clean run: " << clean.what;
    std::vector<std::uint32_t>& c = counts[scenario.name];
    for (int i = 0; i < plat::fault::kCallCount; ++i) {
      c.push_back(plat::fault::callCount(static_cast<Call>(i)));
    }
  }
  const std::uint32_t count = counts[scenario.name][static_cast<std::size_t>(call)];
  if (count == 0) {
    std::printf("[sweep] %s %s: not called\n", scenario.name.c_str(), plat::fault::callName(call));
    return;
  }

  std::vector<Fault> variants;
  for (std::uint32_t n = 1; n <= count; ++n) {
    for (int e : errorsFor(call)) variants.push_back({call, n, e, 0});
    for (int b : shortsFor(call)) variants.push_back({call, n, 0, b});
  }
  const int step = stride();
  const int first = offset() % step;

  Totals t;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (static_cast<int>(i % static_cast<std::size_t>(step)) != first) continue;
    const Fault& f = variants[i];
    const Known* skip = knownFor(scenario.name, f, "hang");
    if (!skip) skip = knownFor(scenario.name, f, "abort");
    if (skip && notRunnable(skip->kind)) {
      ++t.skipped;
      std::printf("[known] %s %s %s (not run): %s\n", scenario.name.c_str(), describe(f).c_str(),
                  skip->kind, skip->reason);
      continue;
    }
    ++t.runs;
    const Census before = census();
    const std::size_t logBefore = readAll(scenario.logPath).size();
    plat::fault::reset();
    if (f.shortBytes > 0) {
      plat::fault::shortNth(f.call, f.nth, f.shortBytes);
    } else {
      plat::fault::failNth(f.call, f.nth, f.error);
    }
    g_armedCall.store(static_cast<int>(f.call));
    Result r;
    const bool ended = runWithin(scenario, &r);
    const bool fired = plat::fault::firedCount() > 0;
    plat::fault::reset();
    g_armedCall.store(-1);

    std::vector<std::pair<std::string, std::string>> found;  // kind, detail
    if (!ended) {
      found.emplace_back("hang", "no end within the run's limit");
    } else {
      if (r.wrong) found.emplace_back("wrong", r.what);
      const std::string log = readAll(scenario.logPath);
      // A log that shrank was started afresh (the process library's first
      // line of a load replaces the file): all of it is new.
      const std::string added = log.size() >= logBefore ? log.substr(logBefore) : log;
      if (r.failed && r.logged && fired && !isLogCall(f.call) && f.call != Call::alloc) {
        if (added.empty()) {
          found.emplace_back("no-log", r.what);
        } else if (f.shortBytes == 0 && !mentions(added, f.error)) {
          found.emplace_back("log-without-error", r.what + ": " + added.substr(0, 160));
        }
      }
      if (fired && f.call == Call::osWaitpid && f.shortBytes == 0 && f.error == kNoChild) {
        reapAsSomethingElse();
      }
      const std::string leak = leakOf(before);
      if (!leak.empty()) found.emplace_back("leak", leak);
      Result next;
      if (!runWithin(scenario, &next)) {
        found.emplace_back("next-run", "the clean run after it hangs");
      } else if (next.failed || next.wrong) {
        found.emplace_back("next-run", next.what);
      }
    }

    if (found.empty()) {
      if (!fired) {
        ++t.notReached;
      } else if (r.failed) {
        ++t.handled;
      } else {
        ++t.absorbed;
      }
      continue;
    }
    for (const auto& [kind, detail] : found) {
      const std::string line = scenario.name + " " + describe(f) + " " + kind + ": " + detail;
      if (const Known* k = knownFor(scenario.name, f, kind)) {
        ++t.known;
        std::printf("[known] %s (%s)\n", line.c_str(), k->reason);
      } else {
        ++t.findings;
        std::printf("[finding] %s\n", line.c_str());
        ADD_FAILURE() << line;
      }
    }
    std::fflush(stdout);
    if (!ended) return;  // the process is no longer clean enough to go on
  }
  std::printf(
      "[sweep] %s %s: variants=%zu runs=%d handled=%d absorbed=%d not-reached=%d known=%d "
      "skipped=%d findings=%d\n",
      scenario.name.c_str(), plat::fault::callName(call), variants.size(), t.runs, t.handled,
      t.absorbed, t.notReached, t.known, t.skipped, t.findings);
  std::fflush(stdout);
}

// ------------------------------------------------------------- raw sockets --

namespace raw {

namespace {
#if defined(_WIN32)
using NativeSock = SOCKET;
NativeSock nat(Sock s) { return static_cast<SOCKET>(s); }
#else
using NativeSock = int;
NativeSock nat(Sock s) { return static_cast<int>(s); }
#endif

void setLimit(Sock s) {
#if defined(_WIN32)
  DWORD ms = kPeerLimitMs;
  setsockopt(nat(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(nat(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{kPeerLimitMs / 1000, (kPeerLimitMs % 1000) * 1000};
  setsockopt(nat(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(nat(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

sockaddr_in loop(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Sock fresh() {
  NativeSock s = socket(AF_INET, SOCK_STREAM, 0);
#if defined(_WIN32)
  if (s == INVALID_SOCKET) return kNone;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
  if (s < 0) return kNone;
#endif
  return static_cast<Sock>(s);
}

bool readSome(Sock s, std::uint8_t* p, int n) {
  while (n > 0) {
    const int got = static_cast<int>(recv(nat(s), reinterpret_cast<char*>(p), n, 0));
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
}
}  // namespace

void startup() {
#if defined(_WIN32)
  static const bool once = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)once;
#endif
}

int freePort() {
  startup();
  Sock s = fresh();
  sockaddr_in a = loop(0);
  int port = -1;
  if (bind(nat(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(nat(s), reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

Sock listenOn(int port) {
  startup();
  Sock s = fresh();
  if (s == kNone) return kNone;
  sockaddr_in a = loop(port);
  if (bind(nat(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(nat(s), 4) != 0) {
    close(s);
    return kNone;
  }
  return s;
}

Sock acceptWithin(Sock l, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(nat(l), &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (select(static_cast<int>(nat(l)) + 1, &set, nullptr, nullptr, &tv) <= 0) return kNone;
  NativeSock a = accept(nat(l), nullptr, nullptr);
#if defined(_WIN32)
  if (a == INVALID_SOCKET) return kNone;
#else
  if (a < 0) return kNone;
#endif
  setLimit(static_cast<Sock>(a));
  return static_cast<Sock>(a);
}

Sock connectTo(int port) {
  startup();
  Sock s = fresh();
  if (s == kNone) return kNone;
  sockaddr_in a = loop(port);
  if (connect(nat(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return kNone;
  }
  setLimit(s);
  return s;
}

bool sendAll(Sock s, const std::vector<std::uint8_t>& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const int n = static_cast<int>(send(nat(s), reinterpret_cast<const char*>(b.data() + at),
                                        static_cast<int>(b.size() - at), 0));
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool readFrame(Sock s, std::vector<std::uint8_t>* frame) {
  frame->assign(8, 0);
  if (!readSome(s, frame->data(), 8)) return false;
  std::int32_t len = 0;
  std::memcpy(&len, frame->data(), sizeof len);
  if (len < 0 || len > 65544) return false;
  frame->resize(8 + static_cast<std::size_t>(len));
  return readSome(s, frame->data() + 8, len);
}

void drain(Sock s) {
  char buf[512];
  while (recv(nat(s), buf, sizeof buf, 0) > 0) {
  }
}

void close(Sock s) {
  if (s == kNone) return;
#if defined(_WIN32)
  closesocket(nat(s));
#else
  ::close(nat(s));
#endif
}

}  // namespace raw

}  // namespace sweep
