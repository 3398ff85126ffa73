// Framed send and receive over a real loopback connection.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/watchdog.h"
#include "support.h"

using namespace zelk::core;

namespace {

// A full record whose socket is one end of a loopback pair.
struct Conn {
  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  Conn() {
    zt::removeLog();
    setConnSocket(rec, pair.a);
    pair.a = plat::kNoSocket;  // the record owns it now
  }
  ~Conn() { releaseTcp(rec); }
  plat::Socket peer() const { return pair.b; }
  void sendPayload(const char* text) {
    std::int32_t n = static_cast<std::int32_t>(std::strlen(text));
    std::memcpy(framePayload(rec), text, n);
    setFrameLength(rec, n);
    ASSERT_EQ(tcpSend(rec), 0);
  }
};

std::vector<std::uint8_t> frameBytes(std::int32_t len, std::uint8_t comp, std::uint8_t fill) {
  auto f = zt::header(len, comp);
  f.insert(f.end(), static_cast<size_t>(len), fill);
  return f;
}

TEST(Frame, SendPutsLengthCompAndPayloadOnTheWire) {
  struct Case {
    std::int32_t comp;
    std::uint8_t wire;
  };
  for (Case c : {Case{300, 0x2C}, Case{-1, 0xFF}, Case{0, 0}, Case{127, 0x7F}}) {
    Conn conn;
    conn.rec->comp = c.comp;
    conn.sendPayload("hello");
    std::uint8_t got[13];
    ASSERT_EQ(zt::recvExact(conn.peer(), got, 13), 13);
    const std::uint8_t head[8] = {5, 0, 0, 0, c.wire, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got, head, 8), 0) << "comp " << c.comp;
    EXPECT_EQ(std::memcmp(got + 8, "hello", 5), 0);
    EXPECT_EQ(conn.rec->comp, c.comp) << "a send leaves comp alone";
  }
}

TEST(Frame, ReceivedCompIsSignExtendedAndReservedBytesGoBackOut) {
  Conn conn;
  auto f = zt::header(3, 0x80, 1, 2, 3);
  f.insert(f.end(), {'a', 'b', 'c'});
  zt::sendAll(conn.peer(), f.data(), static_cast<int>(f.size()));
  ASSERT_EQ(tcpRecv(conn.rec), 0);
  EXPECT_EQ(conn.rec->comp, -128);
  EXPECT_EQ(frameLength(conn.rec), 3);
  EXPECT_EQ(std::memcmp(framePayload(conn.rec), "abc", 3), 0);

  conn.sendPayload("ok");
  std::uint8_t got[10];
  ASSERT_EQ(zt::recvExact(conn.peer(), got, 10), 10);
  const std::uint8_t head[8] = {2, 0, 0, 0, 0x80, 1, 2, 3};
  EXPECT_EQ(std::memcmp(got, head, 8), 0);

  auto g = frameBytes(1, 0xFF, 'x');
  zt::sendAll(conn.peer(), g.data(), static_cast<int>(g.size()));
  ASSERT_EQ(tcpRecv(conn.rec), 0);
  EXPECT_EQ(conn.rec->comp, -1);
  EXPECT_TRUE(zt::logLines().empty());
}

TEST(Frame, ArrivingOneByteAtATimeIsReceivedWhole) {
  Conn conn;
  auto f = frameBytes(20, 7, 'q');
  std::thread slow([&] {
    for (std::uint8_t b : f) {
      zt::sendAll(conn.peer(), &b, 1);
      plat::sleepMs(2);
    }
  });
  EXPECT_EQ(tcpRecv(conn.rec), 0);
  slow.join();
  EXPECT_EQ(frameLength(conn.rec), 20);
  EXPECT_EQ(conn.rec->comp, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(framePayload(conn.rec)), 20), std::string(20, 'q'));
}

TEST(Frame, TwoFramesInOneSegmentAreReceivedOneAtATime) {
  Conn conn;
  auto both = frameBytes(1, 1, 'a');
  auto second = frameBytes(2, 2, 'b');
  both.insert(both.end(), second.begin(), second.end());
  zt::sendAll(conn.peer(), both.data(), static_cast<int>(both.size()));
  plat::sleepMs(50);  // both frames are in the socket before the first receive

  ASSERT_EQ(tcpRecv(conn.rec), 0);
  EXPECT_EQ(frameLength(conn.rec), 1);
  EXPECT_EQ(framePayload(conn.rec)[0], 'a');
  EXPECT_EQ(conn.rec->comp, 1);
  ASSERT_EQ(tcpRecv(conn.rec), 0);
  EXPECT_EQ(frameLength(conn.rec), 2);
  EXPECT_EQ(conn.rec->comp, 2);
  EXPECT_EQ(std::memcmp(framePayload(conn.rec), "bb", 2), 0);
}

TEST(Frame, LengthFieldOutsideTheReceiveLimitIsRefused) {
  for (std::int32_t bad : {0, -1, kRecvLimit + 1, INT32_MIN}) {
    Conn conn;
    conn.rec->comp = 55;
    auto f = zt::header(bad, 9);
    zt::sendAll(conn.peer(), f.data(), 8);
    EXPECT_EQ(tcpRecv(conn.rec), -1);
    EXPECT_EQ(conn.rec->comp, 55) << "comp unchanged after a refused frame";
    auto lines = zt::logLines();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_EQ(lines[0].substr(17),
              ":cpmTcpFunc:tcpRecv() invalid recvlen(" + std::to_string(bad) + ")");
  }
}

TEST(Frame, LargestFrameIsAccepted) {
  Conn conn;
  auto f = frameBytes(kRecvLimit, 3, 'z');
  std::thread peer([&] { zt::sendAll(conn.peer(), f.data(), static_cast<int>(f.size())); });
  EXPECT_EQ(tcpRecv(conn.rec), 0);
  peer.join();
  EXPECT_EQ(frameLength(conn.rec), kRecvLimit);
  EXPECT_EQ(framePayload(conn.rec)[kRecvLimit - 1], 'z');
}

TEST(Frame, EmptyPayloadGoesOutAsAHeaderTheReceiverRefuses) {
  Conn conn;
  setFrameLength(conn.rec, 0);
  EXPECT_EQ(tcpSend(conn.rec), 0);
  // The other end, read as a record, refuses it.
  TcpConn* other = newTcpConn();
  setConnSocket(other, conn.peer());
  EXPECT_EQ(tcpRecv(other), -1);
  setConnSocket(other, plat::kNoSocket);
  releaseTcp(other);
  EXPECT_EQ(zt::countLines("cpmTcpFunc:tcpRecv() invalid recvlen(0)"), 1);
}

TEST(Frame, PeerClosingBeforeOrDuringAFrameIsReportedByPhase) {
  {
    Conn conn;
    (void)plat::sockClose(conn.pair.b);
    conn.pair.b = plat::kNoSocket;
    EXPECT_EQ(tcpRecv(conn.rec), -1);
    EXPECT_EQ(zt::countLines("comTcpFunc:tcpRecv() failed to recv length("), 1);
    EXPECT_EQ(zt::logLines().size(), 1u);
  }
  {
    Conn conn;
    auto f = frameBytes(100, 1, 'p');
    zt::sendAll(conn.peer(), f.data(), 8 + 40);
    (void)plat::sockClose(conn.pair.b);
    conn.pair.b = plat::kNoSocket;
    EXPECT_EQ(tcpRecv(conn.rec), -1);
    EXPECT_EQ(zt::countLines("comTcpFunc:tcpRecv() failed to recv data("), 1);
    EXPECT_EQ(zt::logLines().size(), 1u);
    EXPECT_EQ(conn.rec->comp, 0);
  }
}

TEST(Frame, SendThatThePlatformTakesInPiecesGoesOutWhole) {
  // 64 KiB against a peer that reads slowly: the send buffer fills and the
  // platform takes the frame in several calls.
  Conn conn;
  for (int i = 0; i < kSendLimit; ++i) framePayload(conn.rec)[i] = static_cast<std::uint8_t>(i * 7);
  setFrameLength(conn.rec, kSendLimit);
  std::vector<std::uint8_t> got(kFrameHeader + kSendLimit);
  std::thread reader([&] {
    plat::sleepMs(100);
    int off = 0;
    while (off < static_cast<int>(got.size())) {
      int n = plat::sockRecv(conn.peer(), got.data() + off,
                             std::min(1000, static_cast<int>(got.size()) - off));
      if (n <= 0) break;
      off += n;
    }
  });
  EXPECT_EQ(tcpSend(conn.rec), 0);
  reader.join();
  EXPECT_EQ(std::memcmp(got.data(), conn.rec->frame, got.size()), 0);
}

TEST(Frame, SendOnARecordWithoutASocketFailsWithOneLine) {
  Conn conn;
  plat::Socket s = connSocket(conn.rec);
  setConnSocket(conn.rec, plat::kNoSocket);
  setFrameLength(conn.rec, 1);
  EXPECT_EQ(tcpSend(conn.rec), -1);
  EXPECT_EQ(zt::countLines("comTcpFunc:tcpSend() failed("), 1);
  setConnSocket(conn.rec, s);
}

TEST(Frame, HeaderBeyondTheRecordsRoomSendsNothing) {
  for (std::int32_t bad : {kRecvLimit + 1, -1, INT32_MAX}) {
    Conn conn;
    setFrameLength(conn.rec, bad);
    EXPECT_EQ(tcpSend(conn.rec), -1);
    // The number is an error code, as in every other send-failure line,
    // never the length.
    EXPECT_EQ(
        zt::countLines("comTcpFunc:tcpSend() failed(" + std::to_string(plat::kErrMsgSize) + ")"), 1)
        << bad;
    // Nothing went out: the next thing the peer reads is a proper frame.
    conn.sendPayload("ok");
    std::uint8_t got[8];
    ASSERT_EQ(zt::recvExact(conn.peer(), got, 8), 8);
    EXPECT_EQ(got[0], 2);
  }
}

TEST(Frame, TimeoutZeroArmsNothingHoweverLongTheWait) {
  Conn conn;
  ASSERT_EQ(conn.rec->timeout, 0);
  auto f = frameBytes(4, 1, 'w');
  std::thread late([&] {
    plat::sleepMs(300);
    zt::sendAll(conn.peer(), f.data(), static_cast<int>(f.size()));
  });
  EXPECT_EQ(tcpRecv(conn.rec), 0);
  late.join();
  EXPECT_EQ(armedWatchCount(), 0u);
  EXPECT_TRUE(zt::logLines().empty());
}

// The server's wait for data may take the first header bytes itself; the
// receive that follows continues from them, and every failure is reported by
// the receive with the line and result it always had.
TEST(Frame, WhatTheWaitForDataTakesBelongsToTheNextReceive) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;  // before the peer's end, one byte at a time when slow
    bool slow;
    enum { kOpen, kClose, kReset } end;
    int result;
    const char* line;  // the one log line, or null for none
  };
  auto whole = frameBytes(20, 0xF5, 'k');
  auto twoBytes = std::vector<std::uint8_t>(whole.begin(), whole.begin() + 2);
  auto badLength = zt::header(kRecvLimit + 1, 1);
  const Case cases[] = {
      {"whole frame in one piece", whole, false, Case::kOpen, 0, nullptr},
      {"one byte at a time", whole, true, Case::kOpen, 0, nullptr},
      {"invalid length", badLength, false, Case::kOpen, -1,
       "cpmTcpFunc:tcpRecv() invalid recvlen(65545)"},
      {"peer closed within the header", twoBytes, false, Case::kClose, -1,
       "comTcpFunc:tcpRecv() failed to recv length("},
      {"peer closed with nothing sent",
       {},
       false,
       Case::kClose,
       -1,
       "comTcpFunc:tcpRecv() failed to recv length("},
      {"peer reset with nothing sent",
       {},
       false,
       Case::kReset,
       -1,
       "comTcpFunc:tcpRecv() failed to recv length("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn;
    conn.rec->comp = 55;
    std::thread peer([&] {
      plat::sleepMs(20);  // the wait is under way first
      for (std::size_t i = 0; i < c.sent.size(); i += c.slow ? 1 : c.sent.size()) {
        zt::sendAll(conn.peer(), c.sent.data() + i, c.slow ? 1 : static_cast<int>(c.sent.size()));
        if (c.slow) plat::sleepMs(2);
      }
      if (c.end == Case::kOpen) return;
      if (c.end == Case::kReset) plat::sockSetLinger(conn.pair.b, 1, 0);
      (void)plat::sockClose(conn.pair.b);
      conn.pair.b = plat::kNoSocket;
    });
    ASSERT_EQ(tcpSelect(conn.rec), 0);
    if (c.end != Case::kOpen) {
      peer.join();
      plat::sleepMs(20);  // the peer's end has arrived too
    }
    // Waiting again, or sending in between, loses nothing of what was taken.
    EXPECT_EQ(tcpSelect(conn.rec), 0);
    if (c.result == 0) {
      setFrameLength(conn.rec, 0);
      EXPECT_EQ(tcpSend(conn.rec), 0);
    }
    EXPECT_EQ(tcpRecv(conn.rec), c.result);
    if (peer.joinable()) peer.join();
    auto lines = zt::logLines();
    if (c.result == 0) {
      EXPECT_EQ(frameLength(conn.rec), 20);
      EXPECT_EQ(conn.rec->comp, -11);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(framePayload(conn.rec)), 20),
                std::string(20, 'k'));
    } else {
      EXPECT_EQ(conn.rec->comp, 55) << "comp unchanged after a failed receive";
    }
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(18, std::strlen(c.line)), c.line);
#if !defined(_WIN32)
    // Here the wait itself meets the reset, which the system reports once:
    // the receive must still report it (Windows takes nothing in the wait).
    if (c.end == Case::kReset) {
      EXPECT_NE(lines[0].substr(lines[0].size() - 3), "(0)");
    }
#endif
  }
}

// A wait that an interrupt ended fails with its own line and takes nothing.
TEST(Frame, AnInterruptedWaitForDataFailsAndTakesNothing) {
  Conn conn;
  auto f = frameBytes(4, 1, 'i');
  zt::sendAll(conn.peer(), f.data(), static_cast<int>(f.size()));
  interruptConn(conn.rec);
  EXPECT_EQ(tcpSelect(conn.rec), -1);
  EXPECT_EQ(conn.rec->headTaken, 0);
  EXPECT_EQ(conn.rec->headError, 0);
  EXPECT_EQ(zt::countLines("comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed("), 1);
}

}  // namespace
