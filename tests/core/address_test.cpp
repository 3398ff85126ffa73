// The listening address as text, and a listener bound to it.
#include "core/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support.h"

using namespace zelk::core;

namespace {

std::uint32_t ipv4(int a, int b, int c, int d) {
  const std::uint8_t ip[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                              static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
  std::uint32_t v;
  std::memcpy(&v, ip, 4);
  return v;
}

TEST(Address, DottedTextIsTakenInNetworkOrder) {
  struct Case {
    const char* text;
    std::uint32_t addr;
  };
  const Case cases[] = {
      {"127.0.0.1", ipv4(127, 0, 0, 1)},
      {"0.0.0.0", 0},
      {"255.255.255.255", ipv4(255, 255, 255, 255)},
      {"10.200.3.40", ipv4(10, 200, 3, 40)},
      {"1.2.3.4", ipv4(1, 2, 3, 4)},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a parse that stores nothing or the wrong thing shows.
    std::uint32_t addr = 0xDEADBEEF;
    EXPECT_TRUE(parseIPv4(c.text, std::strlen(c.text), &addr)) << c.text;
    EXPECT_EQ(addr, c.addr) << c.text;
  }
}

// Refused forms include leading zeros, hex, signs, surrounding whitespace, a trailing NUL counted
// in the length, a prefix suffix and non-ASCII bytes.
TEST(Address, AnythingElseIsRefusedAndNothingStored) {
  const std::string cases[] = {
      "localhost",
      "127.0.0",
      "127.0.0.1.1",
      "127.0.0.256",
      "256.0.0.1",
      "127.00.0.1",
      "010.0.0.1",
      "0x7f.0.0.1",
      " 127.0.0.1",
      "127.0.0.1 ",
      "+1.2.3.4",
      "-1.2.3.4",
      "127..0.1",
      ".127.0.0.1",
      "127.0.0.1.",
      "1234.0.0.1",
      "127.0.0.1\n",
      std::string("127.0.0.1\0", 10),
      "",
      "0000.0.0.1",
      "1.2.3.4/8",
      "\xEF\xBC\x91.2.3.4",
  };
  for (const std::string& text : cases) {
    std::uint32_t addr = 0xDEADBEEF;
    EXPECT_FALSE(parseIPv4(text.data(), text.size(), &addr)) << text;
    // The sentinel still in place shows a refusal writes nothing.
    EXPECT_EQ(addr, 0xDEADBEEFu) << text;
  }
  std::uint32_t addr = 0;
  // A null text is refused even with a nonzero length.
  EXPECT_FALSE(parseIPv4(nullptr, 7, &addr));
}

TEST(Address, AListenerBoundToLoopbackTakesAFreePortThere) {
  zt::removeLog();
  // Port 0 lets the system pick a free port, read back below from the socket.
  TcpConn* l = initSvTcp(0, ipv4(127, 0, 0, 1));
  ASSERT_NE(l, nullptr);
  const int port = plat::sockLocalPort(connSocket(l));
  EXPECT_GT(port, 0);
  EXPECT_EQ(l->addrBlock.addrNet, ipv4(127, 0, 0, 1));
  // A client on loopback gets through.
  plat::Socket c = plat::sockCreate();
  const plat::SockAddrIn to = wire::loopback(port);
  EXPECT_EQ(plat::sockConnect(c, &to), 0);
  plat::Socket s = acceptTcp(l);
  EXPECT_NE(s, plat::kNoSocket);
  (void)plat::sockClose(s);
  (void)plat::sockClose(c);
  releaseTcp(l);
  // Binding, accepting and releasing log nothing.
  EXPECT_TRUE(zt::logLines().empty());
}

}  // namespace
