/*
 * Implements the helpers the suites share when acting as a peer: starting the socket library for
 * one object or for the whole run, building the loopback address, and sending or receiving in
 * loops until every byte has moved. Frames are an 8-byte header followed by the payload. readFrame
 * reads the header and then the payload through readExact, and frame builds on header.
 */
#include "tests/wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace wire {

SocketLibrary::SocketLibrary(int startups) {
  for (int i = 0; i < startups; ++i) {
    const int rc = plat::sockStartup();
    // Only the first start-up's return is kept, but each successful start-up is counted, so the
    // destructor ends exactly those.
    if (i == 0) result_ = rc;
    if (rc == 0) ++held_;
  }
}

SocketLibrary::~SocketLibrary() {
  for (; held_ > 0; --held_) plat::sockCleanup();
}

namespace {
struct SocketLibraryForRun : ::testing::Environment {
  explicit SocketLibraryForRun(int n) : startups(n) {}
  void SetUp() override {
    // Never deleted, so the library stays started until exit, and a repeated SetUp starts nothing
    // more.
    static SocketLibrary* held = nullptr;
    if (!held) held = new SocketLibrary(startups);
  }
  int startups;
};
}  // namespace

int holdSocketLibraryForRun(int startups) {
  ::testing::AddGlobalTestEnvironment(new SocketLibraryForRun(startups));
  return startups;
}

plat::SockAddrIn loopback(int port) {
  plat::SockAddrIn a{};
  a.family = plat::kAfInet;
  a.portNet = plat::hostToNet16(static_cast<std::uint16_t>(port));
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  std::memcpy(&a.addrNet, ip, 4);
  return a;
}

bool trySendAll(plat::Socket s, const void* p, std::size_t len) {
  const auto* at = static_cast<const std::uint8_t*>(p);
  while (len > 0) {
    const int n = plat::sockSend(s, at, static_cast<int>(len));
    // A zero return counts as failure too, since it would otherwise loop forever without progress.
    if (n <= 0) return false;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void sendAll(plat::Socket s, const void* p, std::size_t len) {
  ASSERT_TRUE(trySendAll(s, p, len))
      << "send of " << len << " bytes, error " << plat::lastSockError();
}

void sendAll(plat::Socket s, const Bytes& b) { sendAll(s, b.data(), b.size()); }

Bytes readExact(plat::Socket s, std::size_t n) {
  Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    const int r = plat::sockRecv(s, b.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Shrinking to the bytes received lets callers spot a short read as size below n.
  b.resize(got);
  return b;
}

Frame readFrame(plat::Socket s) {
  Frame f;
  const Bytes h = readExact(s, 8);
  if (h.size() != 8) return f;
  std::memcpy(&f.length, h.data(), 4);  // little-endian on every target
  f.comp = h[4];
  f.reserved.assign(h.begin() + 5, h.end());
  // A zero or negative length leaves the payload empty.
  if (f.length > 0) f.payload = readExact(s, static_cast<std::size_t>(f.length));
  return f;
}

Bytes header(std::int32_t length, std::uint8_t comp, std::uint8_t r5, std::uint8_t r6,
             std::uint8_t r7) {
  Bytes h(8);
  std::memcpy(h.data(), &length, 4);  // little-endian on every target
  h[4] = comp;
  h[5] = r5;
  h[6] = r6;
  h[7] = r7;
  return h;
}

Bytes frame(std::uint8_t comp, const Bytes& payload, std::uint8_t r5, std::uint8_t r6,
            std::uint8_t r7) {
  Bytes f(8 + payload.size());
  const Bytes h = header(static_cast<std::int32_t>(payload.size()), comp, r5, r6, r7);
  std::copy(h.begin(), h.end(), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  // Since i*31 repeats every 256 bytes, the i>>8 term shifts each block: with seed 0, i=256 gives
  // 7937, whose low byte is 1, not 0.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
  return b;
}

}  // namespace wire
