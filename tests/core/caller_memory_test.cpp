// Frames received into and sent from memory outside the record: a system
// call that fails or moves less (the fault seam), and the watchdog.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/watchdog.h"
#include "platform/fault.h"
#include "support.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

using namespace zelk::core;
using plat::fault::Call;

namespace {

#if defined(_WIN32)
constexpr int kReset = WSAECONNRESET;
#else
constexpr int kReset = ECONNRESET;
#endif

using Bytes = std::vector<std::uint8_t>;

Bytes frameBytes(std::int32_t len, std::uint8_t comp, unsigned seed) {
  Bytes f = zt::header(len, comp);
  Bytes p = wire::pattern(static_cast<std::size_t>(len), seed);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

using zt::messages;

// A full record on one end of a loopback pair, with the seam reset.
struct Conn {
  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  Conn() {
    zt::removeLog();
    plat::fault::reset();
    setConnSocket(rec, pair.a);
    pair.a = plat::kNoSocket;
  }
  ~Conn() {
    plat::fault::reset();
    releaseTcp(rec);
  }
  plat::Socket peer() const { return pair.b; }
};

// A receive into outside memory whose system calls fail or move less: a
// failure is the step's, with the armed error, and copies nothing past the
// room; a short transfer still delivers the frame whole; a kept frame is
// continued by the receive after it.
TEST(CallerMemory, ReceiveIntoOutsideMemoryUnderFailingSystemCalls) {
  struct Case {
    const char* name;
    bool keepFirst;  // a receive with too little room first
    Call call;
    std::uint32_t nth;
    int error;  // 0: a short transfer of shortBytes
    int shortBytes;
    const char* line;  // the failure line's start, or null for success
  };
  const Case cases[] = {
      {"length's receive fails", false, Call::sockRecv, 1, kReset, 0,
       "comTcpFunc:tcpRecv() failed to recv length("},
      {"header and payload's receive fails", false, Call::sockRecvPair, 1, kReset, 0,
       "comTcpFunc:tcpRecv() failed to recv data("},
      {"kept frame's receive fails", true, Call::sockRecvPair, 1, kReset, 0,
       "comTcpFunc:tcpRecv() failed to recv data("},
      {"length arrives a byte at a time", false, Call::sockRecv, 1, 0, 1, nullptr},
      {"header in two pieces", false, Call::sockRecvPair, 1, 0, 3, nullptr},
      {"header and one payload byte", false, Call::sockRecvPair, 1, 0, 5, nullptr},
      {"kept frame in pieces", true, Call::sockRecvPair, 1, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.rec->comp = 9;
    Bytes f = frameBytes(300, 0xA1, 4);
    zt::sendAll(conn.peer(), f.data(), static_cast<int>(f.size()));
    Bytes mem(310, 0xEE);
    bool kept = false;
    if (c.keepFirst) {
      EXPECT_EQ(tcpRecvInto(conn.rec, mem.data(), 299, &kept), 300);
      EXPECT_TRUE(kept);
      EXPECT_EQ(keptFrame(conn.rec), 300);
    }
    if (c.error != 0) {
      plat::fault::failNth(c.call, c.nth, c.error);
    } else {
      plat::fault::shortNth(c.call, c.nth, c.shortBytes);
    }
    std::int32_t n = tcpRecvInto(conn.rec, mem.data() + 5, 300, &kept);
    EXPECT_EQ(plat::fault::firedCount(), 1u) << "the armed fault was met";
    EXPECT_FALSE(kept);
    EXPECT_EQ(Bytes(mem.begin() + 305, mem.end()), Bytes(5, 0xEE)) << "nothing past the room";
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 5), Bytes(5, 0xEE)) << "nothing before it";
    auto lines = messages();
    if (c.line == nullptr) {
      EXPECT_EQ(n, 300);
      EXPECT_EQ(conn.rec->comp, static_cast<std::int8_t>(0xA1));
      EXPECT_EQ(Bytes(mem.begin() + 5, mem.begin() + 305), Bytes(f.begin() + 8, f.end()));
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(conn.rec->comp, 9) << "comp unchanged after a failed receive";
      EXPECT_EQ(keptFrame(conn.rec), 0) << "a failed receive keeps nothing";
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line + std::to_string(kReset) + ")");
      EXPECT_EQ(lastFailure(conn.rec).error, kReset);
    }
  }
}

// A send from outside memory: header and payload in gathering sends that
// may move less than asked; a failed one fails the frame with its error.
TEST(CallerMemory, SendFromOutsideMemoryUnderFailingSystemCalls) {
  struct Case {
    const char* name;
    int error;  // 0: a short transfer of shortBytes
    int shortBytes;
  };
  const Case cases[] = {{"send fails", kReset, 0},
                        {"header in two pieces", 0, 3},
                        {"header and part of the payload", 0, 100},
                        {"a byte", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.rec->comp = 0x1F7;
    Bytes payload = wire::pattern(5000, 6);
    if (c.error != 0) {
      plat::fault::failNth(Call::sockSendPair, 1, c.error);
    } else {
      plat::fault::shortNth(Call::sockSendPair, 1, c.shortBytes);
    }
    int rc = tcpSendFrom(conn.rec, payload.data(), 5000);
    EXPECT_EQ(plat::fault::firedCount(), 1u);
    if (c.error != 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(messages(), std::vector<std::string>{"comTcpFunc:tcpSend() failed(" +
                                                     std::to_string(kReset) + ")"});
      continue;
    }
    ASSERT_EQ(rc, 0);
    wire::Frame f = wire::readFrame(conn.peer());
    EXPECT_EQ(f.length, 5000);
    EXPECT_EQ(f.comp, 0xF7);
    EXPECT_EQ(f.payload, payload);
    EXPECT_TRUE(messages().empty());
  }
}

// The watchdog ends a receive into outside memory, of a new frame or of a
// kept one whose payload never comes.
TEST(CallerMemory, TheWatchdogEndsAReceiveIntoOutsideMemory) {
  for (bool keepFirst : {false, true}) {
    SCOPED_TRACE(keepFirst ? "kept frame" : "new frame");
    zt::Listener server;
    TcpConn* rec = newTcpConn();
    zt::removeLog();
    rec->address = wire::loopback(0).addrNet;
    rec->port = server.port;
    ASSERT_EQ(tcpConnect(rec), 0);
    plat::Socket peer = plat::sockAccept(server.s, nullptr);
    rec->timeout = 300;
    Bytes mem(100, 0);
    bool kept = false;
    if (keepFirst) {
      Bytes part = zt::header(100, 1);
      part.insert(part.end(), 10, 'x');
      zt::sendAll(peer, part.data(), static_cast<int>(part.size()));
      EXPECT_EQ(tcpRecvInto(rec, mem.data(), 50, &kept), 100);
      EXPECT_TRUE(kept);
    }
    EXPECT_EQ(tcpRecvInto(rec, mem.data(), 100, &kept), -1);
    EXPECT_EQ(lastFailure(rec).step, static_cast<std::int32_t>(FailStep::kTimeOut));
    auto lines = messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("comTcpFunc:timeExit() time-out process(", 0), 0u) << lines[0];
    EXPECT_EQ(lines.back().rfind(keepFirst ? "comTcpFunc:tcpRecv() failed to recv data("
                                           : "comTcpFunc:tcpRecv() failed to recv length(",
                                 0),
              0u)
        << lines.back();
    EXPECT_EQ(armedWatchCount(), 0u);
    releaseTcp(rec);
    (void)plat::sockClose(peer);
  }
}

}  // namespace
