/*
 * Test helpers for the core suites: a loopback listener and a connected socket pair built on the
 * plat and wire layers, wrappers that send everything or read an exact count, and readers of the
 * error log. The log readers split the file into lines and skip each line's 18-character prefix,
 * the 17-digit stamp plus its colon, before matching messages. The log path is set per platform
 * here, and the socket library is started once during static initialisation.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#if defined(_WIN32)
const char* const zelk::core::kErrorLogPath = ".\\cliError.log";
#else
const char* const zelk::core::kErrorLogPath = "./cliError.log";
#endif

using namespace zelk::core;

namespace zt {
namespace {
// The suites need the socket library started once, as the exports do.
const int g_socketLibrary = wire::holdSocketLibraryForRun(1);
}  // namespace

// Binding port 0 lets the system pick; the chosen port is read back after listen so clients know
// where to connect.
Listener::Listener(int backlog) {
  s = plat::sockCreate();
  const plat::SockAddrIn a = wire::loopback(0);
  EXPECT_EQ(plat::sockBind(s, &a), 0);
  EXPECT_EQ(plat::sockListen(s, backlog), 0);
  port = plat::sockLocalPort(s);
}

Listener::~Listener() {
  if (s != plat::kNoSocket) (void)plat::sockClose(s);
}

// The connect completes against the backlog before accept runs, so one thread suffices; the
// temporary listener closes on return, leaving a and b connected.
Pair::Pair() {
  Listener l;
  a = plat::sockCreate();
  const plat::SockAddrIn addr = wire::loopback(l.port);
  EXPECT_EQ(plat::sockConnect(a, &addr), 0);
  b = plat::sockAccept(l.s, nullptr);
  EXPECT_NE(b, plat::kNoSocket);
}

Pair::~Pair() {
  if (a != plat::kNoSocket) (void)plat::sockClose(a);
  if (b != plat::kNoSocket) (void)plat::sockClose(b);
}

void sendAll(plat::Socket s, const void* buf, int len) {
  if (len > 0) wire::sendAll(s, buf, static_cast<std::size_t>(len));
}

// Returns the count readExact delivered, which is below len if the peer ended first; len of 0 or
// less reads nothing.
int recvExact(plat::Socket s, void* buf, int len) {
  if (len <= 0) return 0;
  const wire::Bytes got = wire::readExact(s, static_cast<std::size_t>(len));
  if (!got.empty()) std::memcpy(buf, got.data(), got.size());
  return static_cast<int>(got.size());
}

std::vector<std::string> logLines() {
  std::vector<std::string> out;
  std::ifstream in(kErrorLogPath, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Windows writes \r\n; dropping the \r gives the same lines on every platform.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& l : logLines()) {
    std::string m = l.size() > 18 ? l.substr(18) : l;
    if (m.rfind("comTcpFunc:timeExit() rem-time(", 0) == 0) {
      // Index 31 is the first character after the 31-character prefix, so the number must begin
      // with a minus sign.
      EXPECT_EQ(m[31], '-') << "rem-time is a negative number of milliseconds: " << m;
      continue;
    }
    out.push_back(m);
  }
  return out;
}

void removeLog() { std::remove(kErrorLogPath); }

int countLines(const std::string& prefix) {
  int n = 0;
  for (const auto& l : logLines()) {
    // The same 18-character offset as messages(); a line with nothing after its stamp never
    // matches.
    if (l.size() > 18 && l.compare(18, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

}  // namespace zt
