// Listening on one address and on a port the system picks (jnSvInitAt,
// jnSvPort), and the log directory the library reads when it loads: the
// real zelkSvr shared library through a fake JNIEnv, peers of plain
// platform sockets on loopback.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" {
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvInitAt(JNIEnv*, jclass, jint,
                                                                   jbyteArray);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvPort(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(JNIEnv*, jclass, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvClose(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(JNIEnv*, jclass, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpSvr_jnSvFailureLine(JNIEnv*, jclass,
                                                                              jint);
}

namespace {

namespace fs = std::filesystem;

constexpr jint kStepBind = 11;
constexpr jint kStepBindAddress = 39;
// The failure value packs the step into the high 32 bits and the error into the low 32. For (39 <<
// 32) | 0, stepOf gives 39 and errorOf gives 0.
jint stepOf(jlong packed) { return static_cast<jint>(packed >> 32); }
jint errorOf(jlong packed) { return static_cast<jint>(packed); }

// Svr wraps the library's exports around one fake environment; every call passes a null class, and
// each test builds its own Svr so that arrays and any pending state stay with that case.
struct Svr {
  fakejni::Env env;
  jint initAt(jint port, const char* address) {
    // A null address passes a null array, while "" passes an empty array. The first test runs
    // both, so the library can treat the two differently.
    jbyteArray a = address ? env.array(std::string_view(address)) : nullptr;
    return Java_marlovex_corvane_zelkTcpSvr_jnSvInitAt(env.jni(), nullptr, port, a);
  }
  jint initAt(jint port, const std::string& bytes) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvInitAt(env.jni(), nullptr, port, env.array(bytes));
  }
  jint port(jint l) { return Java_marlovex_corvane_zelkTcpSvr_jnSvPort(env.jni(), nullptr, l); }
  jint accept(jint l) { return Java_marlovex_corvane_zelkTcpSvr_jnSvAccept(env.jni(), nullptr, l); }
  jbyteArray recv(jint c) {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvRecv(env.jni(), nullptr, c);
  }
  void close(jint c) { Java_marlovex_corvane_zelkTcpSvr_jnSvClose(env.jni(), nullptr, c); }
  void term(jint l) { Java_marlovex_corvane_zelkTcpSvr_jnSvTerm(env.jni(), nullptr, l); }
  // Asks with handle 0, since the failed inits here leave no handle to ask about.
  jlong lastFailure() {
    return Java_marlovex_corvane_zelkTcpSvr_jnSvLastFailure(env.jni(), nullptr, 0);
  }
  std::string failureLine() {
    jbyteArray l = Java_marlovex_corvane_zelkTcpSvr_jnSvFailureLine(env.jni(), nullptr, 0);
    // A null array from the export becomes an empty string, so comparisons with log lines still
    // work.
    return l ? env.text(l) : std::string();
  }
};

// The test's own start-ups, so the exports' own count is theirs alone.
const int g_socketLibrary = wire::holdSocketLibraryForRun(100);

// An IPv4 address of the loopback network, in the system's layout.
plat::SockAddrIn at(std::uint8_t last, int port) {
  plat::SockAddrIn a = wire::loopback(port);
  const std::uint8_t ip[4] = {127, 0, 0, last};
  std::memcpy(&a.addrNet, ip, sizeof ip);
  return a;
}

// Whether a connect from a socket of the test's own to 127.0.0.<last>:port
// gets through.
bool connects(std::uint8_t last, int port, plat::Socket* kept = nullptr) {
  plat::Socket s = plat::sockCreate();
  const plat::SockAddrIn a = at(last, port);
  // The socket stays open only when the connect succeeds and the caller asked to keep it; the
  // caller then owns it and must close it. In every other case it is closed here.
  const bool ok = plat::sockConnect(s, &a) == 0;
  if (ok && kept) {
    *kept = s;
  } else {
    (void)plat::sockClose(s);
  }
  return ok;
}

int freePort() {
  // Binding the all-zero address with port 0 lets the system pick a port. The socket is closed at
  // once, so the port is free again but not held.
  plat::Socket s = plat::sockCreate();
  plat::SockAddrIn a{};
  a.family = plat::kAfInet;
  EXPECT_EQ(plat::sockBind(s, &a), 0);
  const int port = plat::sockLocalPort(s);
  (void)plat::sockClose(s);
  return port;
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  // A missing file gives an empty vector: the stream fails and getline never succeeds.
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Trailing carriage returns are dropped, so lines written with CRLF compare equal to lines
    // without.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Drops the first 18 characters of a log line. A line of 18 characters or fewer gives "".
std::string messageOf(const std::string& line) { return line.size() > 18 ? line.substr(18) : ""; }

TEST(SvrListenAt, PortZeroOrAGivenPortServesOnLoopback) {
  const int fixed = freePort();
  // Two ports times three address forms make six cases. Each case starts with a fresh Svr and ends
  // with its listener terminated.
  for (jint asked : {0, fixed}) {
    for (const char* address : {static_cast<const char*>(nullptr), "", "127.0.0.1"}) {
      const std::string what =
          "port " + std::to_string(asked) + " at " + (address ? address : "(null)");
      Svr svr;
      const jint l = svr.initAt(asked, address);
      ASSERT_NE(l, 0) << what;
      const jint port = svr.port(l);
      if (asked == 0) {
        EXPECT_GT(port, 0) << what;
      } else {
        EXPECT_EQ(port, asked) << what;
      }
      plat::Socket peer = plat::kNoSocket;
      ASSERT_TRUE(connects(1, port, &peer)) << what;
      const jint c = svr.accept(l);
      ASSERT_NE(c, 0) << what;
      // Seeding the pattern with the port makes each case's payload differ from the last.
      const wire::Bytes payload = wire::pattern(100, static_cast<unsigned>(port));
      wire::sendAll(peer, wire::frame(7, payload));
      jbyteArray got = svr.recv(c);
      ASSERT_NE(got, nullptr) << what;
      EXPECT_EQ(svr.env.bytes(got), payload) << what;
      (void)plat::sockClose(peer);
      svr.close(c);
      svr.term(l);
      EXPECT_EQ(svr.port(l), -1) << "a listener ended has no port";
    }
  }
}

TEST(SvrListenAt, BoundToOneAddressItRefusesAnother) {
  // The whole 127/8 network is this machine's: a listener on every address
  // is reached through 127.0.0.2, one bound to 127.0.0.1 is not.
  struct Case {
    const char* address;
    bool viaOther;
  };
  const Case cases[] = {{"127.0.0.1", false}, {"", true}, {"127.0.0.2", false}};
  for (const Case& c : cases) {
    Svr svr;
    const jint l = svr.initAt(0, c.address);
    ASSERT_NE(l, 0) << c.address;
    const jint port = svr.port(l);
    const std::uint8_t bound = std::strcmp(c.address, "127.0.0.2") == 0 ? 2 : 1;
    EXPECT_TRUE(connects(bound, port)) << c.address;
    EXPECT_EQ(connects(bound == 1 ? 2 : 1, port), c.viaOther) << c.address;
    svr.term(l);
  }
}

TEST(SvrListenAt, TextThatIsNoAddressIsRefusedWithALineOfItsOwn) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string longText(100, 'a');
  // The shown form replaces each unprintable or non-ASCII byte with '?'. CR and LF each become
  // '?', so "forged line" stays on the same log line. Text of 100 'a' is cut to 64 followed by
  // "...".
  const Case cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.256", "127.0.0.256"},
      {"127.0.0", "127.0.0"},
      {"127.00.0.1", "127.00.0.1"},
      {" 127.0.0.1", " 127.0.0.1"},
      {std::string("127.0.0.1\0", 10), "127.0.0.1?"},
      {"1.2.3.4\r\nforged line", "1.2.3.4??forged line"},
      {"\xC3\xBC.0.0.1", "??.0.0.1"},
      {longText, std::string(64, 'a') + "..."},
  };
  for (const Case& c : cases) {
    Svr svr;
    // Counting lines before the call makes the check independent of earlier tests' lines in the
    // shared log file.
    const std::size_t before = lines("svrError.log").size();
    EXPECT_EQ(svr.initAt(0, c.text), 0) << c.shown;
    const jlong f = svr.lastFailure();
    EXPECT_EQ(stepOf(f), kStepBindAddress) << c.shown;
    EXPECT_EQ(errorOf(f), 0) << c.shown;
    const std::string message = "comTcpSvr:jnSvInitAt() invalid bind address(" + c.shown + ")(-1)";
    EXPECT_EQ(messageOf(svr.failureLine()), message);
    const auto after = lines("svrError.log");
    ASSERT_EQ(after.size(), before + 1) << c.shown;
    // The line the failure export returns must be exactly the last line appended to the log.
    EXPECT_EQ(after.back(), svr.failureLine()) << "the line kept is the line written";
  }
}

TEST(SvrListenAt, AnAddressNotOfThisMachineFailsTheBind) {
  // TEST-NET-1 is never a local address: the bind is tried as any bind is
  // (three times, two seconds apart), then fails.
  Svr svr;
  EXPECT_EQ(svr.initAt(0, "192.0.2.1"), 0);
  EXPECT_EQ(stepOf(svr.lastFailure()), kStepBind);
  EXPECT_NE(errorOf(svr.lastFailure()), 0);
}

TEST(SvrListenAt, AnUnknownHandleHasNoPort) {
  Svr svr;
  // Zero, a negative handle and a handle never issued all give -1, the same as a terminated
  // listener.
  for (jint h : {0, -1, 12345}) EXPECT_EQ(svr.port(h), -1) << h;
}

// ------------------------------------------------- the log directory at load --

// A virtual machine that gives no JNIEnv to this thread: the load reads the
// environment variable alone.
jint JNICALL noEnv(JavaVM*, void** env, jint) {
  *env = nullptr;
  return JNI_EDETACHED;
}

void setVariable(const char* value) {
#if defined(_WIN32)
  // A null value deletes the variable on Windows, matching unsetenv on other systems.
  ASSERT_TRUE(SetEnvironmentVariableA("ZELK_LOG_DIR", value));
#else
  if (value) {
    ASSERT_EQ(setenv("ZELK_LOG_DIR", value, 1), 0);
  } else {
    ASSERT_EQ(unsetenv("ZELK_LOG_DIR"), 0);
  }
#endif
}

TEST(SvrLoad, TheLogGoesToTheDirectoryTheEnvironmentNamesAtLoad) {
  // The function table is zeroed and only GetEnv is set, so the load must not call any other
  // function through the virtual machine.
  JNIInvokeInterface_ functions{};
  functions.GetEnv = noEnv;
  JavaVM vm{&functions};
  const fs::path dir = fs::current_path() / "logs-from-the-environment";
  // The directory is emptied first so the check for exactly one line in it holds on repeated runs.
  fs::remove_all(dir);  // an earlier run's lines
  fs::create_directories(dir);
  Svr svr;

  setVariable(dir.string().c_str());
  // JNI_OnLoad is called directly, and it is called twice in this test. After each call the log
  // follows whatever the variable named at that moment.
  EXPECT_EQ(JNI_OnLoad(&vm, nullptr), JNI_VERSION_1_6);
  // The current directory's count is taken after the load, so an unchanged count shows the refused
  // init wrote only into the named directory.
  const std::size_t here = lines("svrError.log").size();
  EXPECT_EQ(svr.initAt(0, "no address"), 0);
  const auto there = lines(dir / "svrError.log");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0], svr.failureLine());
  EXPECT_EQ(lines("svrError.log").size(), here) << "nothing in the current directory";

  setVariable(nullptr);
  // With the variable unset, a new load sends lines back to svrError.log in the current directory.
  // The named directory's file keeps its one line.
  EXPECT_EQ(JNI_OnLoad(&vm, nullptr), JNI_VERSION_1_6);
  EXPECT_EQ(svr.initAt(0, "no address either"), 0);
  EXPECT_EQ(lines("svrError.log").size(), here + 1);
  EXPECT_EQ(lines(dir / "svrError.log").size(), 1u);
}

}  // namespace
