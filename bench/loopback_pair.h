// What the native benchmark programs share: a connected pair of loopback
// sockets made through the platform layer, and pinning a thread to a CPU.
// Benchmark code: a failure to set up aborts the program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace zelk::bench {

// Pins the calling thread to cpu (modulo the processors there are); nothing
// where the platform has no such call.
inline void pinTo(int cpu) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#else
  (void)cpu;
#endif
}

// 127.0.0.1 at port.
inline plat::SockAddrIn loopback(int port) {
  plat::SockAddrIn a{};
  a.family = plat::kAfInet;
  a.portNet = plat::hostToNet16(static_cast<std::uint16_t>(port));
  const std::uint8_t ip[4] = {127, 0, 0, 1};
  std::memcpy(&a.addrNet, ip, 4);
  return a;
}

// Two ends of one loopback connection: a connected, b accepted.
struct Pair {
  plat::Socket a, b;
};

inline Pair connectPair() {
  plat::Socket l = plat::sockCreate();
  plat::SockAddrIn any = loopback(0);
  if (plat::sockBind(l, &any) != 0 || plat::sockListen(l, 1) != 0) std::abort();
  plat::SockAddrIn to = loopback(plat::sockLocalPort(l));
  Pair p{plat::sockCreate(), plat::kNoSocket};
  if (plat::sockConnect(p.a, &to) != 0) std::abort();
  p.b = plat::sockAccept(l, nullptr);
  (void)plat::sockClose(l);
  return p;
}

}  // namespace zelk::bench
