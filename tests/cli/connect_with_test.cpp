// Connecting with the connection's own limits (jnClConnectWith): a time
// limit in milliseconds with no minimum, its own attempts and pause. The
// real zelkCli shared library through a fake JNIEnv, servers of plain
// platform sockets on loopback.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

extern "C" {
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClInit(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(JNIEnv*, jclass, jint,
                                                                    jbyteArray);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClConnectWith(JNIEnv*, jclass, jint, jint,
                                                                        jint, jint, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecv(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClTerm(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(JNIEnv*, jclass, jint);
}

namespace {

constexpr jint kStepTimeOut = 8;
constexpr int kConnectGoes = 10;
constexpr jint kStepConnectFailed = 20;
jint stepOf(jlong packed) { return static_cast<jint>(packed >> 32); }

// One client record, resolved to 127.0.0.1, ended with the test.
struct Client {
  fakejni::Env env;
  jint h = Java_marlovex_corvane_zelkTcpCli_jnClInit(env.jni(), nullptr, 5);
  Client() {
    EXPECT_NE(h, 0);
    EXPECT_EQ(
        Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(env.jni(), nullptr, h, env.array("127.0.0.1")),
        0);
  }
  ~Client() { Java_marlovex_corvane_zelkTcpCli_jnClTerm(env.jni(), nullptr, h); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  jint connect(jint port, jint limitMs, jint attempts, jint pauseMs) {
    return Java_marlovex_corvane_zelkTcpCli_jnClConnectWith(env.jni(), nullptr, h, port, limitMs,
                                                            attempts, pauseMs);
  }
  jlong lastFailure() {
    return Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(env.jni(), nullptr, h);
  }
};

// A loopback port bound but not listening: every connect to it is refused.
struct ClosedPort {
  wire::SocketLibrary use;
  plat::Socket s = plat::sockCreate();
  int port = -1;
  ClosedPort() {
    const plat::SockAddrIn a = wire::loopback(0);
    EXPECT_EQ(plat::sockBind(s, &a), 0);
    port = plat::sockLocalPort(s);
  }
  ~ClosedPort() { (void)plat::sockClose(s); }
};

// A loopback server that takes connections (in its backlog) and never
// sends anything.
struct SilentServer : ClosedPort {
  SilentServer() { EXPECT_EQ(plat::sockListen(s, 5), 0); }
};

int linesStarting(const std::string& prefix) {
  std::ifstream in("cliError.log", std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    n += line.size() > 18 && line.compare(18, prefix.size(), prefix) == 0;
  return n;
}

TEST(CliConnectWith, ALimitOf200MsEndsAReceiveFromASilentServer) {
  std::remove("cliError.log");
  SilentServer server;
  Client client;
  // The limit guards the connect too: on a slow machine (the i686 one under
  // emulation) a loopback connect may outlive 200 ms; another go then.
  jint connected = -1;
  for (int go = 0; go < kConnectGoes && connected != 0; ++go) {
    connected = client.connect(server.port, 200, 1, 0);
  }
  ASSERT_EQ(connected, 0);
  std::remove("cliError.log");
  EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClRecv(client.env.jni(), nullptr, client.h),
            nullptr);
  EXPECT_EQ(stepOf(client.lastFailure()), kStepTimeOut);
  EXPECT_EQ(linesStarting("comTcpFunc:timeExit() time-out process"), 1);
}

TEST(CliConnectWith, OneAttemptAgainstAClosedPortFailsAfterThatOne) {
  ClosedPort closed;
  for (jint attempts : {1, 2}) {
    std::remove("cliError.log");
    Client client;
    // A limit that never cuts an attempt short: the lines count attempts.
    EXPECT_EQ(client.connect(closed.port, 60000, attempts, 0), -1);
    EXPECT_EQ(stepOf(client.lastFailure()), kStepConnectFailed);
    EXPECT_EQ(linesStarting("comTcpFunc:tcpConnect("), attempts + 1)
        << attempts << " retry lines, then the failure";
  }
}

TEST(CliConnectWith, ArgumentsOutOfRangeAreRefusedBeforeAnything) {
  struct Case {
    jint limitMs, attempts, pauseMs;
  };
  const Case cases[] = {{0, 1, 0},    {-1, 1, 0},        {200, 0, 0},        {200, -7, 0},
                        {200, 1, -1}, {INT32_MIN, 1, 0}, {200, 1, INT32_MIN}};
  SilentServer server;
  for (const Case& c : cases) {
    std::remove("cliError.log");
    Client client;
    EXPECT_EQ(client.connect(server.port, c.limitMs, c.attempts, c.pauseMs), -2)
        << c.limitMs << " " << c.attempts << " " << c.pauseMs;
    EXPECT_EQ(client.lastFailure(), 0) << "no failure kept";
    EXPECT_EQ(linesStarting(""), 0) << "no line";
  }
  // The extremes of the ranges are taken (a limit of 1 ms may end the
  // connect itself: taken is all this says).
  Client client;
  EXPECT_NE(client.connect(server.port, 1, 1, 0), -2);
  Client other;
  EXPECT_EQ(other.connect(server.port, INT32_MAX, 1, INT32_MAX), 0);
}

TEST(CliConnectWith, AnUnknownHandleIsMinusOne) {
  fakejni::Env env;
  EXPECT_EQ(
      Java_marlovex_corvane_zelkTcpCli_jnClConnectWith(env.jni(), nullptr, 54321, 1, 200, 1, 0),
      -1);
}

}  // namespace
