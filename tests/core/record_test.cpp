// Records, the host cache's emptying, releasing and closing.
#include <gtest/gtest.h>

#include <cstring>

#include "core/host_cache.h"
#include "support.h"

using namespace zelk::core;

namespace {

// True when each of the n bytes at p is zero; n of 0 gives true.
bool allZero(const void* p, size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Puts one entry in the host cache so a test can see whether a record's creation empties it.
void fillCache() {
  TcpConn probe{};
  std::strcpy(probe.hostName, "cached.example");
  probe.address = 0x0100007F;
  addHost(&probe);
}

TEST(Record, NewFullRecordIsZeroWithItsOwnFrame) {
  fillCache();
  TcpConn* rec = newTcpConn();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->socket, 0);
  EXPECT_EQ(rec->port, 0);
  EXPECT_EQ(rec->comp, 0);
  EXPECT_EQ(rec->timeout, 0);
  EXPECT_EQ(rec->closes, 0u);
  EXPECT_EQ(rec->recvLimit, kRecvLimit);
  EXPECT_EQ(rec->address, 0u);
  EXPECT_EQ(rec->hostName[0], 0);
  EXPECT_TRUE(allZero(&rec->addrBlock, sizeof rec->addrBlock));
  ASSERT_NE(rec->frame, nullptr);
  // The frame shares the record's allocation and starts right after the TcpConn structure.
  EXPECT_EQ(rec->frame, reinterpret_cast<std::uint8_t*>(rec) + sizeof(TcpConn));
  // The header and the whole receive limit are zeroed, not just the header.
  EXPECT_TRUE(allZero(rec->frame, kFrameHeader + kRecvLimit));
  // Creating a full record empties the host cache.
  EXPECT_TRUE(allZero(&hostCache, sizeof hostCache));
  releaseTcp(rec);
}

TEST(Record, ListeningRecordHasNoFrameAndLeavesTheCache) {
  fillCache();
  // Unlike newTcpConn, tcpSvInit gives a record with no frame and recvLimit 0, and it does not
  // touch the host cache.
  TcpConn* rec = tcpSvInit();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->frame, nullptr);
  EXPECT_EQ(rec->recvLimit, 0);
  EXPECT_EQ(rec->socket, 0);
  EXPECT_STREQ(hostCache.names[0], "cached.example");
  freeTcpConn(rec);
}

TEST(Record, CloseOfNothingIsQuietAndCloseOfAStaleHandleIsLogged) {
  zt::removeLog();
  // Both kNoSocket and 0 count as no socket: closing either returns 0 and logs nothing.
  EXPECT_EQ(tcpClose(plat::kNoSocket), 0);
  EXPECT_EQ(tcpClose(0), 0);
  EXPECT_TRUE(zt::logLines().empty());

  // Closed already, so tcpClose meets a stale handle: it returns -1 and logs one close failure.
  plat::Socket s = plat::sockCreate();
  ASSERT_EQ(plat::sockClose(s), 0);
  EXPECT_EQ(tcpClose(s), -1);
  EXPECT_EQ(zt::countLines("tcpcomFunc: tcpClose.closesocket() failed("), 1);
}

TEST(Record, ReleaseSetsTheClosingFlagAndClosesGracefully) {
  zt::removeLog();
  // Even with nullptr, releaseTcp returns 0 and sets the closing flag to 1.
  EXPECT_EQ(releaseTcp(nullptr), 0);
  EXPECT_EQ(closingFlag(), 1);

  for (plat::Socket none : {plat::kNoSocket, plat::Socket{0}}) {
    TcpConn* rec = newTcpConn();
    setConnSocket(rec, none);
    EXPECT_EQ(releaseTcp(rec), 0);
  }
  EXPECT_TRUE(zt::logLines().empty());

  // Data sent just before the release still reaches the peer, then the end.
  zt::Pair pair;
  TcpConn* rec = newTcpConn();
  setConnSocket(rec, pair.a);
  // The record now owns the socket, so Pair's destructor leaves it alone.
  pair.a = plat::kNoSocket;
  std::memcpy(framePayload(rec), "bye", 3);
  setFrameLength(rec, 3);
  ASSERT_EQ(tcpSend(rec), 0);
  EXPECT_EQ(releaseTcp(rec), 0);
  std::uint8_t got[12];
  // Asking for 12 bytes yields 11: the 8-byte header and "bye", then the connection ends before a
  // twelfth byte arrives.
  EXPECT_EQ(zt::recvExact(pair.b, got, 12), 11);
  EXPECT_EQ(std::memcmp(got + 8, "bye", 3), 0);
  EXPECT_TRUE(zt::logLines().empty());
}

}  // namespace
