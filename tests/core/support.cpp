#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#if defined(_WIN32)
const char* const kErrorLogPath = ".\\cliError.log";
#else
const char* const kErrorLogPath = "./cliError.log";
#endif

namespace zt {
namespace {
// The suites need the socket library started once, as the exports do.
struct Startup {
  Startup() { (void)plat::sockStartup(); }
} g_startup;

plat::SockAddrIn loopback(int port) {
  plat::SockAddrIn a{};
  a.family = plat::kAfInet;
  a.portNet = plat::hostToNet16(static_cast<std::uint16_t>(port));
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  std::memcpy(&a.addrNet, ip, 4);
  return a;
}
}  // namespace

Listener::Listener(int backlog) {
  s = plat::sockCreate();
  plat::SockAddrIn a = loopback(0);
  EXPECT_EQ(plat::sockBind(s, &a), 0);
  EXPECT_EQ(plat::sockListen(s, backlog), 0);
  port = plat::sockLocalPort(s);
}

Listener::~Listener() {
  if (s != plat::kNoSocket) (void)plat::sockClose(s);
}

Pair::Pair() {
  Listener l;
  a = plat::sockCreate();
  plat::SockAddrIn addr = loopback(l.port);
  EXPECT_EQ(plat::sockConnect(a, &addr), 0);
  b = plat::sockAccept(l.s, nullptr);
  EXPECT_NE(b, plat::kNoSocket);
}

Pair::~Pair() {
  if (a != plat::kNoSocket) (void)plat::sockClose(a);
  if (b != plat::kNoSocket) (void)plat::sockClose(b);
}

void sendAll(plat::Socket s, const void* buf, int len) {
  auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    int n = plat::sockSend(s, p, len);
    ASSERT_GT(n, 0);
    p += n;
    len -= n;
  }
}

int recvExact(plat::Socket s, void* buf, int len) {
  auto* p = static_cast<char*>(buf);
  int got = 0;
  while (got < len) {
    int n = plat::sockRecv(s, p + got, len - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

std::vector<std::uint8_t> header(std::int32_t length, std::uint8_t comp, std::uint8_t r5,
                                 std::uint8_t r6, std::uint8_t r7) {
  std::vector<std::uint8_t> h(8);
  std::memcpy(h.data(), &length, 4);
  h[4] = comp;
  h[5] = r5;
  h[6] = r6;
  h[7] = r7;
  return h;
}

std::vector<std::string> logLines() {
  std::vector<std::string> out;
  std::ifstream in(kErrorLogPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

void removeLog() { std::remove(kErrorLogPath); }

int countLines(const std::string& prefix) {
  int n = 0;
  for (const auto& l : logLines()) {
    if (l.size() > 18 && l.compare(18, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

}  // namespace zt
