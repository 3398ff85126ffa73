// The client library's exports, called as the JVM would call them, with a
// fake JNIEnv: the real zelkCli shared library against a peer made of plain
// platform sockets. Built for Linux and for Windows, where it runs under wine.
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"
#include "tests/wire/wire.h"

extern "C" {
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClInit(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(JNIEnv*, jclass, jint,
                                                                    jbyteArray);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClConnect(JNIEnv*, jclass, jint, jint,
                                                                    jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSend(JNIEnv*, jclass, jint, jbyteArray,
                                                                 jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecv(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClGetComp(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClClose(JNIEnv*, jclass, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClTerm(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(JNIEnv*, jclass, jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClFailureLine(JNIEnv*, jclass,
                                                                              jint);
JNIIMPORT jbyteArray JNICALL Java_marlovex_corvane_zelkTcpCli_jnClErrorText(JNIEnv*, jclass, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecvInto(JNIEnv*, jclass, jint,
                                                                      jbyteArray, jint, jint);
JNIIMPORT jlong JNICALL Java_marlovex_corvane_zelkTcpCli_jnClRecvDirect(JNIEnv*, jclass, jint,
                                                                        jobject, jint, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSendFrom(JNIEnv*, jclass, jint,
                                                                     jbyteArray, jint, jint);
JNIIMPORT jint JNICALL Java_marlovex_corvane_zelkTcpCli_jnClSendDirect(JNIEnv*, jclass, jint,
                                                                       jobject, jint, jint);
}

namespace {

using wire::Bytes;
using wire::Frame;
using wire::frame;
using wire::header;
using wire::pattern;

// The exports with the JNIEnv of one thread; the class argument is never used.
struct Cli {
  JNIEnv* env;
  jint init(jint comp) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClInit(env, nullptr, comp);
  }
  jint getAddr(jint h, jbyteArray host) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClGetAddr(env, nullptr, h, host);
  }
  jint connect(jint h, jint port, jint seconds) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClConnect(env, nullptr, h, port, seconds);
  }
  jint send(jint h, jbyteArray data, jint n) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClSend(env, nullptr, h, data, n);
  }
  jbyteArray recv(jint h) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClRecv(env, nullptr, h);
  }
  jint comp(jint h) const { return Java_marlovex_corvane_zelkTcpCli_jnClGetComp(env, nullptr, h); }
  jint close(jint h) const { return Java_marlovex_corvane_zelkTcpCli_jnClClose(env, nullptr, h); }
  jint term(jint h) const { return Java_marlovex_corvane_zelkTcpCli_jnClTerm(env, nullptr, h); }
  jlong recvInto(jint h, jbyteArray into, jint offset, jint room) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClRecvInto(env, nullptr, h, into, offset, room);
  }
  jlong recvDirect(jint h, jobject into, jint offset, jint room) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClRecvDirect(env, nullptr, h, into, offset, room);
  }
  jint sendFrom(jint h, jbyteArray from, jint offset, jint length) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClSendFrom(env, nullptr, h, from, offset, length);
  }
  jint sendDirect(jint h, jobject from, jint offset, jint length) const {
    return Java_marlovex_corvane_zelkTcpCli_jnClSendDirect(env, nullptr, h, from, offset, length);
  }
};

// The test's own use of the socket library. The reserve also covers the
// jnClTerm calls with unknown handles: each ends one start-up, and on Windows
// the last clean-up would end every socket in the process.
const int g_socketLibrary = wire::holdSocketLibraryForRun(1000);

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The server end: a loopback listener and the connection it accepted.
struct Peer {
  plat::Socket listener = plat::sockCreate();
  plat::Socket s = plat::kNoSocket;
  int port = -1;
  Peer() {
    const plat::SockAddrIn a = wire::loopback(0);
    EXPECT_EQ(plat::sockBind(listener, &a), 0);
    EXPECT_EQ(plat::sockListen(listener, 5), 0);
    port = plat::sockLocalPort(listener);
  }
  ~Peer() {
    drop();
    (void)plat::sockClose(listener);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The client's connect completed in the backlog: the accept returns at once.
  void accept() {
    drop();
    s = plat::sockAccept(listener, nullptr);
    ASSERT_NE(s, plat::kNoSocket);
  }
  void drop() {
    if (s != plat::kNoSocket) (void)plat::sockClose(s);
    s = plat::kNoSocket;
  }
  void send(const Bytes& b) const { wire::sendAll(s, b); }
  Frame readFrame() const { return wire::readFrame(s); }
  // 0: orderly end of stream; -1: reset or error; 1: data.
  int probe() const {
    std::uint8_t b;
    int r = plat::sockRecv(s, &b, 1);
    return r > 0 ? 1 : r;
  }
};

// "message(number)" of each line "<17 digits>:message(number)" of the log;
// "" for a line of another shape.
std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  std::ifstream in("cliError.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = line.size() > 20 && line[17] == ':' && line.back() == ')';
    for (int i = 0; ok && i < 17; ++i) ok = line[i] >= '0' && line[i] <= '9';
    out.push_back(ok ? line.substr(18) : "");
  }
  return out;
}

int count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// ------------------------------------------------------------------ fixture --

class CliExports : public ::testing::Test {
 protected:
  fakejni::Env env;
  Cli cli{env.jni()};
  std::vector<jint> handles;

  void SetUp() override { std::remove("cliError.log"); }
  void TearDown() override {
    for (jint h : handles) EXPECT_EQ(cli.term(h), 0);
    EXPECT_EQ(env.pending(), fakejni::Exception::None) << fakejni::exceptionName(env.pending());
  }

  jint client(jint comp) {
    jint h = cli.init(comp);
    EXPECT_NE(h, 0);
    handles.push_back(h);
    return h;
  }
  jbyteArray array(const Bytes& b) { return env.array(b.data(), static_cast<jsize>(b.size())); }
  jbyteArray host(const std::string& name, std::size_t size) {
    Bytes b(size, 0);
    std::memcpy(b.data(), name.data(), std::min(size, name.size()));
    return array(b);
  }
  Bytes bytes(jbyteArray a) const { return a ? env.bytes(a) : Bytes{}; }

  // A client record connected to the peer, which has accepted it.
  jint connected(jint comp, Peer& peer) {
    jint h = client(comp);
    EXPECT_EQ(cli.getAddr(h, env.array("127.0.0.1")), 0);
    EXPECT_EQ(cli.connect(h, peer.port, 30), 0);
    peer.accept();
    return h;
  }
};

// ---------------------------------------------------------------- the tests --

TEST_F(CliExports, RoundTripThenCloseTwiceAndConnectAgain) {
  Peer peer;
  jint h = connected(0x41, peer);
  ASSERT_EQ(cli.send(h, env.array("question"), 8), 0);
  Frame f = peer.readFrame();
  EXPECT_EQ(f.length, 8);
  EXPECT_EQ(f.comp, 0x41);
  EXPECT_EQ(f.payload, text("question"));

  peer.send(frame(0x41, text("answer")));
  EXPECT_EQ(bytes(cli.recv(h)), text("answer"));
  EXPECT_EQ(cli.comp(h), 0x41);

  EXPECT_EQ(cli.close(h), 0);
  EXPECT_EQ(peer.probe(), 0) << "the peer sees an orderly end";
  EXPECT_EQ(cli.close(h), 0);

  // The stored address and a new port.
  Peer other;
  ASSERT_EQ(cli.connect(h, other.port, 30), 0);
  other.accept();
  ASSERT_EQ(cli.send(h, env.array("again"), 5), 0);
  EXPECT_EQ(other.readFrame().payload, text("again"));
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
}

TEST_F(CliExports, CompGoesOutAsItsLowByteAndEachFrameReceivedReplacesIt) {
  Peer peer;
  jint h = connected(300, peer);
  EXPECT_EQ(cli.comp(h), 300);
  ASSERT_EQ(cli.send(h, env.array("ab"), 2), 0);
  Frame f = peer.readFrame();
  EXPECT_EQ(f.comp, 0x2C);
  EXPECT_EQ(f.reserved, Bytes(3, 0));
  EXPECT_EQ(cli.comp(h), 300) << "sending leaves comp alone";

  peer.send(frame(0xC8, text("xyz"), 1, 2, 3));
  EXPECT_EQ(bytes(cli.recv(h)), text("xyz"));
  EXPECT_EQ(cli.comp(h), -56);
  ASSERT_EQ(cli.send(h, env.array("cd"), 2), 0);
  f = peer.readFrame();
  EXPECT_EQ(f.comp, 0xC8);
  EXPECT_EQ(f.reserved, (Bytes{1, 2, 3}));

  // A refused frame leaves comp as it was.
  peer.send(header(0, 0x11));
  EXPECT_EQ(cli.recv(h), nullptr);
  EXPECT_EQ(cli.comp(h), -56);
  EXPECT_EQ(logMessages(), std::vector<std::string>{"cpmTcpFunc:tcpRecv() invalid recvlen(0)"});
}

TEST_F(CliExports, NoArrayForAReceivedFrameGivesNullWithoutALine) {
  Peer peer;
  jint h = connected(1, peer);
  peer.send(frame(5, text("lost")));
  env.failNextNewByteArray();
  EXPECT_EQ(cli.recv(h), nullptr);
  EXPECT_EQ(env.pending(), fakejni::Exception::OutOfMemory);
  env.clearPending();
  EXPECT_EQ(cli.comp(h), 5) << "the frame itself was received whole";
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
  // The stream is still in step: the next frame comes whole.
  peer.send(frame(6, text("next")));
  EXPECT_EQ(bytes(cli.recv(h)), text("next"));
  EXPECT_EQ(cli.comp(h), 6);
}

TEST_F(CliExports, SendAndReceiveLimits) {
  Peer peer;
  jint h = connected(9, peer);

  Bytes msg = pattern(70000, 3);
  jbyteArray arr = array(msg);
  // The send limit: 65536 bytes go out whole (read on this thread while the
  // export sends on another, which uses the env alone meanwhile).
  auto sent = std::async(std::launch::async, [&] { return cli.send(h, arr, 65536); });
  Frame f = peer.readFrame();
  EXPECT_EQ(sent.get(), 0);
  EXPECT_EQ(f.length, 65536);
  EXPECT_EQ(f.payload, Bytes(msg.begin(), msg.begin() + 65536));

  // Refused before anything is copied or sent, and not logged.
  for (jint len : {65537, 65544, 70000, -1, INT_MIN}) {
    EXPECT_EQ(cli.send(h, arr, len), -2) << "length " << len;
  }
  EXPECT_EQ(cli.send(h, nullptr, 3), -1);
  EXPECT_EQ(cli.send(h, nullptr, 0), -1);
  EXPECT_EQ(cli.send(h, env.array("ab"), 5), -1);
  EXPECT_EQ(env.pending(), fakejni::Exception::ArrayIndexOutOfBounds);
  env.clearPending();

  // None of those is on the wire: the next bytes are this frame.
  ASSERT_EQ(cli.send(h, env.array("zq"), 1), 0);
  f = peer.readFrame();
  EXPECT_EQ(f.length, 1);
  EXPECT_EQ(f.payload, text("z"));

  // Length 0: a frame of the header alone.
  ASSERT_EQ(cli.send(h, arr, 0), 0);
  EXPECT_EQ(peer.readFrame().length, 0);

  // The receive limit: 65544 bytes, more than a send takes, arrive whole; one
  // more is refused.
  Bytes big = pattern(65544, 7);
  std::thread writer([&] { peer.send(frame(4, big)); });
  jbyteArray got = cli.recv(h);
  writer.join();
  EXPECT_EQ(bytes(got), big);
  peer.send(header(65545, 4));
  EXPECT_EQ(cli.recv(h), nullptr);
  EXPECT_EQ(logMessages(), std::vector<std::string>{"cpmTcpFunc:tcpRecv() invalid recvlen(65545)"});
}

TEST_F(CliExports, HostArrays) {
  Peer peer;
  jint h = client(7);

  // 64 bytes without a zero: the whole array is the name, handed on whole.
  const std::string name64 = std::string(63, 'h') + "z";
  jint rc = cli.getAddr(h, env.array(name64));
  auto lines = logMessages();
  if (rc == -1) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(count(lines, "comTcpApi:getAddr() invalid host name(" + name64 + ")("), 1)
        << lines[0];
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(lines.empty());
  }

  // A 9-byte name followed by zeros is that name.
  EXPECT_EQ(cli.getAddr(h, host("127.0.0.1", 65)), 0);
  EXPECT_EQ(cli.getAddr(h, host("127.0.0.1", 10)), 0);

  // Refused before any lookup: nothing resolved, nothing logged, and the
  // address resolved before stays in the record.
  std::remove("cliError.log");
  struct Case {
    const char* what;
    jbyteArray array;
  };
  const Case refused[] = {
      {"66 bytes holding a short name", host("127.0.0.1", 66)},
      {"a 65-byte name", env.array(std::string(65, 'h'))},
      {"300 bytes", env.array(std::string(300, 'h'))},
      {"null", nullptr},
      {"empty", env.array("")},
      {"a leading zero byte", host("", 9)},
  };
  for (const Case& c : refused) EXPECT_EQ(cli.getAddr(h, c.array), -1) << c.what;
  EXPECT_EQ(logMessages(), std::vector<std::string>{});

  ASSERT_EQ(cli.connect(h, peer.port, 30), 0);
  peer.accept();
  ASSERT_EQ(cli.send(h, env.array("here"), 4), 0);
  EXPECT_EQ(peer.readFrame().payload, text("here"));
}

TEST_F(CliExports, TransfersOnARecordNeverConnectedFailAtOnce) {
  jint h = client(5);
  EXPECT_EQ(cli.send(h, env.array("x"), 1), -1);
  EXPECT_EQ(cli.recv(h), nullptr);
  auto lines = logMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(count(lines, "comTcpFunc:tcpSend() failed("), 1) << lines[0];
  EXPECT_EQ(count(lines, "comTcpFunc:tcpRecv() failed to recv length("), 1) << lines[1];
  EXPECT_EQ(cli.comp(h), 5);
}

TEST_F(CliExports, StaleAndForgedHandlesAreRefusedByEveryExport) {
  Peer peer;
  jint ended = cli.init(9);
  ASSERT_NE(ended, 0);
  EXPECT_EQ(cli.term(ended), 0);
  jint live = connected(5, peer);

  const jint unknown[] = {ended,           0, -1, 1, INT_MIN, INT_MAX, live + 1, live ^ (1 << 20),
                          live + (1 << 20)};
  for (jint bad : unknown) {
    if (bad == live) continue;
    SCOPED_TRACE("handle " + std::to_string(bad));
    EXPECT_EQ(cli.getAddr(bad, env.array("127.0.0.1")), -1);
    EXPECT_EQ(cli.connect(bad, peer.port, 30), -1);
    EXPECT_EQ(cli.send(bad, env.array("x"), 1), -1);
    EXPECT_EQ(cli.send(bad, env.array("x"), 70000), -1) << "the handle is tested first";
    EXPECT_EQ(cli.recv(bad), nullptr);
    EXPECT_EQ(cli.comp(bad), 0);
    EXPECT_EQ(cli.close(bad), 0);
    EXPECT_EQ(cli.term(bad), 0);
  }
  EXPECT_EQ(cli.term(0), 0);

  // The live record among them is untouched.
  EXPECT_EQ(cli.comp(live), 5);
  ASSERT_EQ(cli.send(live, env.array("still"), 5), 0);
  EXPECT_EQ(peer.readFrame().payload, text("still"));
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
}

TEST_F(CliExports, TermEndsAConnectedRecord) {
  Peer peer;
  jint h = cli.init(3);
  ASSERT_EQ(cli.getAddr(h, env.array("127.0.0.1")), 0);
  ASSERT_EQ(cli.connect(h, peer.port, 30), 0);
  peer.accept();
  ASSERT_EQ(cli.send(h, env.array("bye"), 3), 0);
  EXPECT_EQ(cli.term(h), 0);
  EXPECT_EQ(peer.readFrame().payload, text("bye")) << "sent data still arrives";
  EXPECT_EQ(peer.probe(), 0);
  EXPECT_EQ(cli.comp(h), 0) << "the handle is gone";
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
}

// One record at a time, as an application that opens and ends a record per
// request does: the first handle stays stale however many came after it
// (the registry's own suite drives it past a million).
TEST_F(CliExports, AnEndedHandleStaysEndedAcrossManyInitTermCycles) {
  jint h0 = cli.init(111);
  ASSERT_NE(h0, 0);
  EXPECT_EQ(cli.term(h0), 0);
  for (int i = 0; i < 5000; ++i) {
    jint h = cli.init(222);
    ASSERT_NE(h, 0);
    ASSERT_NE(h, h0) << "after " << i << " cycles";
    EXPECT_EQ(cli.term(h), 0);
  }
  jint live = client(333);
  EXPECT_EQ(cli.comp(h0), 0) << "the old handle answers for another record";
  EXPECT_EQ(cli.term(h0), 0);  // a late, doubled end touches nothing
  EXPECT_EQ(cli.comp(live), 333);
}

// Generous: the close wakes the receive at once, the limit only ends a
// test that failed. The record's own time limit (30 s) is far beyond it.
constexpr std::chrono::seconds kWakeLimit{10};

// jnClClose while another thread is blocked in jnClRecv on the same record
// (against the one-thread rule, made safe): the receive is woken at once and
// returns null, and the socket's number is never freed while that call may
// still use it, so a file opened right after the close is never touched,
// neither by the woken call nor by a jnClTerm that follows.
TEST_F(CliExports, CloseWakesAReceiveBlockedOnTheRecord) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Peer peer;
    jint h = connected(round, peer);
    auto started = std::make_shared<std::promise<void>>();
    auto go = started->get_future();
    auto done = std::make_shared<std::promise<bool>>();
    auto received = done->get_future();
    std::thread([started, done, h] {
      fakejni::Env own;
      started->set_value();
      done->set_value(Cli{own.jni()}.recv(h) == nullptr);
    }).detach();
    go.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block
    ASSERT_EQ(received.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_EQ(cli.close(h), 0);
    const std::string name = "after-close-" + std::to_string(round) + ".txt";
    std::FILE* f = std::fopen(name.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(received.wait_for(kWakeLimit), std::future_status::ready)
        << "the receive still waits after the close";
    EXPECT_TRUE(received.get()) << "a closed record's receive gives null";
    EXPECT_EQ(peer.probe(), 0) << "the peer sees the connection end";

    // The file is intact: writes and reads go to it.
    ASSERT_GE(std::fputs("kept", f), 0);
    std::fflush(f);
    EXPECT_EQ(cli.term(h), 0);
    handles.erase(std::find(handles.begin(), handles.end(), h));
    char back[8] = {};
    std::rewind(f);
    EXPECT_EQ(std::fread(back, 1, 4, f), 4u) << "the file's descriptor was taken away";
    EXPECT_EQ(std::string(back), "kept");
    std::fseek(f, 0, SEEK_END);  // from reading to writing
    EXPECT_GE(std::fputs("more", f), 0);
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    std::remove(name.c_str());
  }
  for (const auto& l : logMessages()) {
    EXPECT_EQ(l.rfind("comTcpFunc:tcpRecv() failed to recv length(", 0), 0u) << l;
  }
}

// ------------------------------------------------------- failure causes --

// Each failing call leaves its step, error and line in the record; the next
// call that may fail forgets it. The line is the log's, byte for byte.
TEST_F(CliExports, EachFailureKeepsItsStepErrorAndLine) {
  auto failure = [&](jint h) {
    return Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(env.jni(), nullptr, h);
  };
  auto line = [&](jint h) {
    jbyteArray a = Java_marlovex_corvane_zelkTcpCli_jnClFailureLine(env.jni(), nullptr, h);
    return a ? env.text(a) : std::string("(none)");
  };
  auto lastLogLine = [] {
    std::ifstream in("cliError.log", std::ios::binary);
    std::string l, last;
    while (std::getline(in, l)) last = l;
    if (!last.empty() && last.back() == '\r') last.pop_back();
    return last;
  };
  constexpr jlong kSend = 2, kRecvLength = 3, kRecvLengthInvalid = 4;

  jint h = client(5);
  EXPECT_EQ(failure(h), 0);
  EXPECT_EQ(line(h), "(none)");
  EXPECT_EQ(failure(0), 0) << "a good jnClInit keeps nothing for the thread";

  EXPECT_EQ(cli.send(h, env.array("x"), 1), -1);
  EXPECT_EQ(failure(h) >> 32, kSend);
  EXPECT_NE(static_cast<jint>(failure(h)), 0) << "the send's socket error";
  EXPECT_EQ(line(h), lastLogLine());
  EXPECT_EQ(cli.recv(h), nullptr);
  EXPECT_EQ(failure(h) >> 32, kRecvLength);
  EXPECT_EQ(line(h), lastLogLine());

  Peer peer;
  jint c = connected(7, peer);
  peer.send(header(65545, 1));
  EXPECT_EQ(cli.recv(c), nullptr);
  EXPECT_EQ(failure(c), kRecvLengthInvalid << 32) << "no system error behind it";
  EXPECT_EQ(line(c).substr(17), ":cpmTcpFunc:tcpRecv() invalid recvlen(65545)");
  EXPECT_EQ(line(c), lastLogLine());
  // The connect that succeeded, and this send, keep nothing.
  EXPECT_EQ(cli.send(c, env.array("y"), 1), 0);
  EXPECT_EQ(failure(c), 0);

  jbyteArray text = Java_marlovex_corvane_zelkTcpCli_jnClErrorText(env.jni(), nullptr,
                                                                   static_cast<jint>(failure(h)));
  EXPECT_FALSE(env.text(text).empty());
  EXPECT_EQ(failure(0x7fff0001), 0) << "a forged handle";
}

}  // namespace

// ------------------------------------------- transfers with the caller's memory --

namespace {

constexpr jlong kKept = jlong{1} << 40;
constexpr std::uint8_t kUntouched = 0xEE;
constexpr jlong kStepTimeOut = 8;
jlong received(std::int32_t length, std::uint8_t comp) {
  return (jlong{comp} << 32) | static_cast<std::uint32_t>(length);
}

// A space of the caller's: filled with kUntouched, seen by the library as a
// Java array or as a direct buffer over the same bytes.
struct Space {
  bool direct;
  Bytes mem;
  jbyteArray arr = nullptr;
  jobject buf = nullptr;
  Space(fakejni::Env& env, bool direct, std::size_t n, std::uint8_t fill = kUntouched)
      : direct(direct), mem(n, fill) {
    if (direct) {
      buf = env.directBuffer(mem.data(), static_cast<jlong>(n));
    } else {
      arr = env.array(mem.data(), static_cast<jsize>(n));
    }
  }
  jlong recv(const Cli& cli, jint h, jint offset, jint room) const {
    return direct ? cli.recvDirect(h, buf, offset, room) : cli.recvInto(h, arr, offset, room);
  }
  jint send(const Cli& cli, jint h, jint offset, jint length) const {
    return direct ? cli.sendDirect(h, buf, offset, length) : cli.sendFrom(h, arr, offset, length);
  }
  Bytes now(fakejni::Env& env) const { return direct ? mem : env.bytes(arr); }
};

using CliCallerMemory = CliExports;

}  // namespace

// Out of a slice with the record's comp, back into a slice at an offset:
// the result carries length and comp, and only the slice is written.
TEST_F(CliCallerMemory, RoundTripThroughSlicesOfTheCallersMemory) {
  struct Case {
    bool direct;
    jint offset;
    std::int32_t length;
    std::uint8_t comp;
  };
  const Case cases[] = {{false, 0, 1, 0x80},
                        {true, 0, 1, 0x7F},
                        {false, 11, 4000, 0x01},
                        {true, 5, 65544, 0xFE},
                        {false, 2, 65544, 0x00}};
  Peer peer;
  jint h = connected(0x123, peer);
  std::uint8_t sentComp = 0x23;
  unsigned seed = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.direct ? "direct" : "array") + " offset " +
                 std::to_string(k.offset) + " length " + std::to_string(k.length));
    Bytes out = pattern(static_cast<std::size_t>(k.offset) + 200, ++seed);
    Space from(env, k.direct, out.size());
    if (k.direct) {
      from.mem = out;
      from.buf = env.directBuffer(from.mem.data(), static_cast<jlong>(out.size()));
    } else {
      from.arr = array(out);
    }
    ASSERT_EQ(from.send(cli, h, k.offset, 200), 0);
    Frame f = peer.readFrame();
    EXPECT_EQ(f.comp, sentComp);
    EXPECT_EQ(f.payload, Bytes(out.begin() + k.offset, out.end()));

    Bytes payload = pattern(static_cast<std::size_t>(k.length), seed + 50);
    std::thread writer([&] { peer.send(frame(k.comp, payload)); });
    Space into(env, k.direct, static_cast<std::size_t>(k.offset + k.length) + 3);
    jlong r = into.recv(cli, h, k.offset, k.length);
    writer.join();
    ASSERT_EQ(r, received(k.length, k.comp));
    Bytes now = into.now(env);
    EXPECT_EQ(Bytes(now.begin() + k.offset, now.begin() + k.offset + k.length), payload);
    EXPECT_EQ(Bytes(now.begin(), now.begin() + k.offset), Bytes(k.offset, kUntouched));
    EXPECT_EQ(Bytes(now.end() - 3, now.end()), Bytes(3, kUntouched));
    EXPECT_EQ(cli.comp(h), static_cast<std::int8_t>(k.comp));
    sentComp = k.comp;
  }
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
}

// One byte short: kept, then received whole by a later receive of another
// kind, then the next frame. A kept frame is the connection's: a close
// drops it, and a new connection's first frame is its own.
TEST_F(CliCallerMemory, AFrameTooLongIsKeptUntilReceivedOrClosed) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "array");
    Peer peer;
    jint h = connected(1, peer);
    Bytes a = pattern(300, 1);
    peer.send(frame(0x31, a));
    peer.send(frame(0x32, text("next")));
    Space small(env, direct, 299);
    EXPECT_EQ(small.recv(cli, h, 0, 299), kKept | 300);
    EXPECT_EQ(small.now(env), Bytes(299, kUntouched));
    EXPECT_EQ(cli.comp(h), 1);
    Space other(env, !direct, 300);
    ASSERT_EQ(other.recv(cli, h, 0, 300), received(300, 0x31));
    EXPECT_EQ(other.now(env), a);
    EXPECT_EQ(bytes(cli.recv(h)), text("next")) << "the frame after it, whole";

    peer.send(frame(0x33, pattern(50, 2)));
    EXPECT_EQ(small.recv(cli, h, 0, 10), kKept | 50);
    EXPECT_EQ(cli.close(h), 0);
    Peer again;
    ASSERT_EQ(cli.connect(h, again.port, 30), 0);
    again.accept();
    again.send(frame(0x34, text("fresh")));
    Space room(env, direct, 60);
    ASSERT_EQ(room.recv(cli, h, 0, 60), received(5, 0x34)) << "not the old connection's frame";
  }
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
}

// Refused arguments: nothing received, sent or logged, no exception.
TEST_F(CliCallerMemory, BadArgumentsAreRefused) {
  Peer peer;
  jint h = connected(2, peer);
  peer.send(frame(0x44, text("kept whole")));
  for (bool direct : {false, true}) {
    Space sp(env, direct, 8);
    for (auto [offset, count] : {std::pair{-1, 1}, std::pair{0, 9}, std::pair{8, 1},
                                 std::pair{INT_MAX, 2}, std::pair{1, -1}}) {
      SCOPED_TRACE(std::to_string(offset) + ", " + std::to_string(count));
      EXPECT_EQ(sp.recv(cli, h, offset, count), -2);
      if (count >= 0) {
        EXPECT_EQ(sp.send(cli, h, offset, count), -3);
      }
    }
    EXPECT_EQ(sp.send(cli, h, 0, 65537), -2);
    EXPECT_EQ(sp.send(cli, h, 0, -5), -2);
    EXPECT_EQ(sp.recv(cli, 0, 0, 8), -1) << "no handle";
    EXPECT_EQ(sp.send(cli, 0, 0, 8), -1) << "no handle";
  }
  EXPECT_EQ(cli.recvInto(h, nullptr, 0, 0), -2);
  EXPECT_EQ(cli.recvDirect(h, nullptr, 0, 0), -2);
  EXPECT_EQ(cli.recvDirect(h, env.heapBuffer(), 0, 4), -2);
  EXPECT_EQ(cli.sendFrom(h, nullptr, 0, 0), -3);
  EXPECT_EQ(cli.sendDirect(h, env.heapBuffer(), 0, 0), -3);
  EXPECT_EQ(env.pending(), fakejni::Exception::None);
  EXPECT_EQ(logMessages(), std::vector<std::string>{});
  EXPECT_EQ(bytes(cli.recv(h)), text("kept whole"));
  ASSERT_EQ(cli.send(h, env.array("ok"), 2), 0);
  EXPECT_EQ(peer.readFrame().payload, text("ok")) << "nothing else went out";
}

// A close from another thread wakes a receive into the caller's memory.
TEST_F(CliCallerMemory, CloseWakesAReceiveIntoTheCallersMemory) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "array");
    Peer peer;
    jint h = connected(3, peer);
    auto done = std::make_shared<std::promise<jlong>>();
    auto result = done->get_future();
    std::thread([done, h, direct] {
      fakejni::Env own;
      Space sp(own, direct, 32);
      done->set_value(sp.recv(Cli{own.jni()}, h, 0, 32));
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block
    EXPECT_EQ(cli.close(h), 0);
    ASSERT_EQ(result.wait_for(kWakeLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    EXPECT_EQ(peer.probe(), 0);
  }
}

// Own ctest entry: the watchdog ends receives into the caller's memory
// that outlive the 30 s limit (both kinds at once, on two records), each
// with the time-out as its cause.
TEST_F(CliCallerMemory, WatchdogEndsAReceiveIntoTheCallersMemory) {
  Peer p1, p2;
  jint h1 = connected(4, p1);
  jint h2 = connected(5, p2);
  auto wait = [](jint h, bool direct) {
    return std::async(std::launch::async, [h, direct] {
      fakejni::Env own;
      Space sp(own, direct, 32);
      return sp.recv(Cli{own.jni()}, h, 0, 32);
    });
  };
  auto r1 = wait(h1, false);
  auto r2 = wait(h2, true);
  EXPECT_EQ(r1.get(), -1);
  EXPECT_EQ(r2.get(), -1);
  for (jint h : {h1, h2}) {
    EXPECT_EQ(Java_marlovex_corvane_zelkTcpCli_jnClLastFailure(env.jni(), nullptr, h) >> 32,
              kStepTimeOut);
  }
  EXPECT_EQ(count(logMessages(), "comTcpFunc:timeExit() time-out process("), 2);
  // An aborted connection is reset (wine turns the abortive close into an
  // orderly one: there the peer only sees the connection end).
#if defined(_WIN32)
  EXPECT_LE(p1.probe(), 0);
#else
  EXPECT_EQ(p1.probe(), -1) << "an aborted connection is reset";
#endif
}
