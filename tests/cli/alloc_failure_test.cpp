// Allocation failure inside the exports (Linux only: the test program's
// allocation functions replace those the shared libraries call). No C++
// exception may leave an export or the timer thread: each export gives its
// failure result instead, with a log line where one exists. Own process:
// the libraries' process-wide tables are made on first use, which here
// happens while allocations fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/allocfail/replace_alloc.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

// The exports' declarations, generated from the Java classes (this suite
// runs on Linux only, where they need no import decoration).
#include "marlovex_corvane_zelkTcpCli.h"
#include "marlovex_corvane_zelkTcpSvr.h"

namespace {
std::atomic<bool> g_failing{false};
// While not 0, allocations of at least this many bytes fail (the same ones
// as above, by size alone).
std::atomic<std::size_t> g_failFrom{0};

// Whether an allocation of n bytes asked for at ret fails: while failing,
// those the libraries make themselves (their records and tables); never
// those of the C library (the log's stream) or of this program.
bool fails(std::size_t n, const void* ret) {
  const std::size_t from = g_failFrom.load();
  if (!g_failing.load() && (from == 0 || n < from)) return false;
  Dl_info info;
  return dladdr(ret, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "libzelk");
}
}  // namespace

bool zt::allocationFails(std::size_t n, const void* ret) { return fails(n, ret); }

namespace {

// Every allocation the libraries make fails while one of these lives.
struct NoMemory {
  NoMemory() { g_failing = true; }
  ~NoMemory() { g_failing = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

std::vector<std::string> logMessages(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 18 ? line.substr(18) : line);
  return out;
}

int count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// The descriptor of the only listening TCP socket the libraries hold.
int listeningDescriptor() {
  for (int fd = 3; fd < 4096; ++fd) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on) return fd;
  }
  return -1;
}

// Runs first in the process: the handle tables are made on first use, and
// here only they fail (a table's storage is far larger than a record). The
// export gives 0 and says why in its library's log.
TEST(AllocationFailure, AHandleTableThatCannotBeMadeIsLogged) {
  constexpr std::size_t kTableSized = 256 * 1024;
  fakejni::Env env;
  std::remove("svrError.log");
  std::remove("cliError.log");
  g_failFrom = kTableSized;
  const jint l = Java_marlovex_corvane_zelkTcpSvr_jnSvInit(env.jni(), nullptr, 0);
  const jint c = Java_marlovex_corvane_zelkTcpCli_jnClInit(env.jni(), nullptr, 5);
  // jnClTerm(0) ends the start-up jnClInit made, still without a table:
  // the next cases must make the tables on first use.
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, 0), 0);
  g_failFrom = 0;
  EXPECT_EQ(l, 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(listeningDescriptor(), -1) << "the listener without a handle is closed";
  EXPECT_EQ(logMessages("svrError.log"),
            std::vector<std::string>{"comTcpSvr:jnSvInit() no handle(-1)"});
  EXPECT_EQ(logMessages("cliError.log"),
            std::vector<std::string>{"comTcpCli:jnClInit() no handle(-1)"});
}

// Runs next in the process: the server library's handle table is made on
// first use, and that use fails. A listener that gets no handle is freed
// plainly: a later accept failure is still a failure worth a line.
TEST(AllocationFailure, ListenerWithoutAHandleLeavesAcceptFailuresLogged) {
  fakejni::Env env;
  std::remove("svrError.log");
  {
    NoMemory none;
    EXPECT_EQ(Java_marlovex_corvane_zelkTcpSvr_jnSvInit(env.jni(), nullptr, 0), 0);
  }
  ASSERT_EQ(listeningDescriptor(), -1) << "the listener without a handle is closed";

  jint l = Java_marlovex_corvane_zelkTcpSvr_jnSvInit(env.jni(), nullptr, 0);
  ASSERT_NE(l, 0);
  int fd = listeningDescriptor();
  ASSERT_GE(fd, 0);
  // The listener stops listening: its next accept fails at once.
  ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
  jint c = Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(env.jni(), nullptr, l);
  EXPECT_NE(c, 0);
  EXPECT_EQ(count(logMessages("svrError.log"), "comTcpApi:acceptTcp() accept() failed("), 1);
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpSvr_jnSvClose(env.jni(), nullptr, c), 0);
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(env.jni(), nullptr, l), 0);
}

// The client library: a record that gets no handle gives 0; a watchdog that
// gets no token or timer logs the timer failure and the connection is made
// unguarded; once memory is back everything works.
TEST(AllocationFailure, ClientExportsGiveTheirFailureResults) {
  fakejni::Env env;
  std::remove("cliError.log");
  wire::SocketLibrary library;
  ASSERT_EQ(library.result(), 0);
  plat::Socket listener = plat::sockCreate();
  const plat::SockAddrIn a = wire::loopback(0);
  ASSERT_EQ(plat::sockBind(listener, &a), 0);
  ASSERT_EQ(plat::sockListen(listener, 5), 0);
  const int port = plat::sockLocalPort(listener);
  jbyteArray host = env.array("127.0.0.1");
  jbyteArray msg = env.array("hi");

  {
    NoMemory none;
    EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClInit(env.jni(), nullptr, 5), 0);
  }
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, 0), 0);
  // Whether that failure was the record's or the handle table's (logged)
  // depends on which allocation functions reach the library; from here on
  // the lines are the watchdog's.
  std::remove("cliError.log");

  jint h = Java_marlovex_corvane_zelkTcpCli_jnClInit(env.jni(), nullptr, 5);
  ASSERT_NE(h, 0);
  ASSERT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(env.jni(), nullptr, h, host), 0);
  {
    NoMemory none;
    EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClConnect(env.jni(), nullptr, h, port, 30), 0);
  }
  auto lines = logMessages("cliError.log");
  EXPECT_EQ(count(lines, "comTcpFunc:setTimer() timeSetEvent() failed("), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);

  plat::Socket peer = plat::sockAccept(listener, nullptr);
  ASSERT_NE(peer, plat::kNoSocket);
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClSend(env.jni(), nullptr, h, msg, 2), 0);
  EXPECT_EQ(wire::readFrame(peer).payload, (wire::Bytes{'h', 'i'}));
  EXPECT_EQ(logMessages("cliError.log").size(), 1u) << "guarded this time";
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h), 0);
  (void)plat::sockClose(peer);
  (void)plat::sockClose(listener);
  (void)plat::sockCleanup();
}

}  // namespace
