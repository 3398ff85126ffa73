// Framed TCP messaging core: the connection record, the frame, the error log,
// framed send/receive under the watchdog, the listening endpoint and the
// outbound connection. Linked statically into each TCP library, which gives
// it its own copy of the process-wide state below and its own log path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// ---------------------------------------------------------------- the frame --

// Wire header: payload length (signed 32-bit, the platform's own byte order,
// little-endian on every target), the comp byte, three reserved bytes.
struct TcpFrame {
  std::int32_t length;
  std::uint8_t comp;
  std::uint8_t reserved[3];
};
static_assert(sizeof(TcpFrame) == 8, "the frame header is 8 bytes");

inline constexpr int kFrameHeader = 8;
inline constexpr int kRecvLimit = 65544;  // largest payload a full record takes
inline constexpr int kSendLimit = 65536;  // largest payload the exports send
inline constexpr int kHostNameMax = 64;   // bytes of name; buffers hold 65

// ------------------------------------------------------- the connection record --

// One zero-filled block. A full record (newTcpConn) is followed in the same
// block by its frame buffer: 8 header bytes and kRecvLimit payload bytes. A
// listening record (tcpSvInit) has room for the header only and frame null.
struct TcpConn {
  plat::Socket socket;      // 0 = never had one, -1 = none; written by the
                            // watchdog too: access through connSocket()
  std::int32_t port;        // as the caller gave it; low 16 bits are bound
  std::int32_t comp;        // low 8 bits go out; a receive stores the byte signed
  std::int32_t timeout;     // watchdog limit in ms, 0 = none
  std::uint32_t startTick;  // tick count when the watchdog was armed
  std::uint32_t timerId;    // armed timer, 0 = none
  std::int32_t recvLimit;   // 65544 in a full record, 0 in a listening one
  std::uint32_t address;    // peer IPv4, network order
  char hostName[kHostNameMax + 1];
  plat::SockAddrIn addrBlock;
  std::uint8_t* frame;  // this record's frame buffer, null in a listening one

  // Watchdog bookkeeping, guarded by the watchdog lock.
  std::uint32_t wdToken;       // names this record to its armed timer, 0 = none
  plat::Socket abortedSocket;  // taken out of the record and interrupted (by
                               // the watchdog or a close) while a call may
                               // still use it; closed by the last such call.
                               // Written under the watchdog lock, read
                               // through atomic_ref.
  std::int32_t socketUsers;    // calls inside that may use the socket's
                               // number (SocketUse, core/watchdog.h)

  // What the server's wait for data (tcpSelect) received for the next
  // receive: the first header bytes and the failure it met, which tcpRecv
  // takes over as if its own calls had met them. Owner thread only.
  std::uint8_t headBytes[4];
  std::int32_t headTaken;  // bytes in headBytes, 0..4
  std::int32_t headError;  // receive failure to report, 0 = none
};

// Frame accessors: the header is read and written through memcpy, so the
// buffer needs no particular alignment.
[[nodiscard]] std::int32_t frameLength(const TcpConn* rec);
void setFrameLength(TcpConn* rec, std::int32_t length);
[[nodiscard]] inline std::uint8_t* framePayload(TcpConn* rec) { return rec->frame + kFrameHeader; }
// The payload length of the frame just received, held to the record's room
// (1..recvLimit, else 0): what a copy out of the frame may take, even when a
// caller broke the one-thread-per-record rule and the header changed since.
[[nodiscard]] std::int32_t receivedLength(const TcpConn* rec);

// The record's socket as the watchdog may have changed it.
[[nodiscard]] plat::Socket connSocket(const TcpConn* rec);
void setConnSocket(TcpConn* rec, plat::Socket s);

// ------------------------------------------------------ process-wide state --

inline constexpr int kHostCacheSize = 32;
struct HostCache {
  char names[kHostCacheSize][kHostNameMax + 1];
  std::uint32_t addrs[kHostCacheSize];
};
extern HostCache hostCache;  // guarded by the host cache lock (host.cpp)
[[nodiscard]] int closingFlag();
void setClosingFlag();

// ---------------------------------------------------------------- error log --

// The library's log path, a constant of each library ("./svrError.log" ...).
extern const char* const kErrorLogPath;

int writeLog(const char* path, const char* message, int number);
void tcpError(const char* message, int number);

// Test seam: the clock the log stamps lines with (null restores the system's).
using LocalTimeFn = void (*)(plat::LocalTime*);
void setLogClock(LocalTimeFn fn);

// ------------------------------------------------------ records and sockets --

[[nodiscard]] TcpConn* newTcpConn();
[[nodiscard]] TcpConn* tcpSvInit();
int releaseTcp(TcpConn* rec);
int tcpClose(plat::Socket s);
void freeTcpConn(TcpConn* rec);  // plain free, closingFlag untouched

// ------------------------------------------------ framed send and receive --

[[nodiscard]] int tcpSend(TcpConn* rec);
[[nodiscard]] int tcpRecv(TcpConn* rec);
// setTimer arms the record's watchdog (nothing for a limit of 0), killTimer
// disarms it; both on the thread of the guarded operation, neither blocks
// beyond the watchdog lock and the platform's timer calls, which are made
// outside it. setTimer logs when no timer could be made; the operation then
// runs unguarded. Both return 0.
int setTimer(TcpConn* rec) noexcept;
int killTimer(TcpConn* rec) noexcept;
// The watchdog's timer callback (platform timer thread). Never throws; logs
// after releasing the watchdog lock.
void PLAT_TIMERCALL timeExit(unsigned id, unsigned msg, std::uintptr_t user, std::uintptr_t dw1,
                             std::uintptr_t dw2) noexcept;

// ------------------------------------------------------ listening endpoint --

[[nodiscard]] TcpConn* initSvTcp(std::int32_t port);
[[nodiscard]] plat::Socket acceptTcp(TcpConn* listener);
// Waits for data on the connection without a time limit; 0 when there is
// something to receive, -1 (logged) when the wait failed or was woken by an
// interrupt. It may receive the first header bytes (or meet the failure) the
// next tcpRecv reports; a wait with those still pending returns 0 at once.
[[nodiscard]] int tcpSelect(TcpConn* conn);
int closeSvTcp(TcpConn* conn);
// Wakes any call blocked on the record's socket (an accept on a listener, a
// select, send or receive on a connection) without releasing the socket, for
// a record that is being ended while another thread is inside a call with it.
void interruptConn(TcpConn* rec);

// ------------------------------------------------------ outbound connection --

[[nodiscard]] int getAddr(TcpConn* rec, const char* name);
[[nodiscard]] int findHost(TcpConn* rec);
int addHost(TcpConn* rec);
[[nodiscard]] int connectTcp(TcpConn* rec, std::int32_t port, std::int32_t seconds);
[[nodiscard]] int tcpConnect(TcpConn* rec);
// Half-closes and closes the record's socket and leaves the record with -1.
// The socket leaves the record under the watchdog lock; if another call may
// still be using it, that call is woken at once and the last one out closes
// the number (never freed while in use). Any thread; blocks at most for the
// close's linger. Logs as tcpClose does.
int closeClTcp(TcpConn* rec);
[[nodiscard]] std::int32_t connectTimeoutMs(std::int32_t seconds);

// Test seams: the resolver getAddr calls (null restores the system's) and the
// pause between connection attempts.
using ResolveFn = int (*)(const char* name, std::uint32_t* addrNet);
void setResolver(ResolveFn fn);
void setConnectPauseMs(std::uint32_t ms);
