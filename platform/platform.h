// The operating-system layer: every OS service the rest of zelk uses.
//
// One contract, two backends (platform/posix, platform/win32), chosen in CMake.
// Nothing above this header includes a system header for sockets, time or
// timers. Error numbers are the platform's own: errno (or a resolver code) on
// POSIX, WSAGetLastError()/GetLastError() on Windows.
//
// Errors: a call added to this layer returns 0 (or a count, or a handle) on
// success and the negated native error on failure, like sockInterrupt: the
// caller needs no second call to learn why, and nothing between the failure
// and the reading can overwrite it. The older calls keep the convention
// each one documents (-1 or kNoSocket with lastSockError/lastSysError;
// resolveIPv4 returns the error itself; sockWaitReadable its two codes);
// one is converted only where that makes its call sites simpler.
#pragma once

#include <cstdint>

namespace plat {

// A socket handle wide enough for every platform (SOCKET is pointer-sized on
// 64-bit Windows). -1 is "no socket". The layer never hands out 0, so a
// zero-filled record can treat 0 as "never had a socket".
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The error the layer reports for "the socket is not connected" (shutdown of
// an unconnected socket): ENOTCONN on POSIX, WSAENOTCONN (10057) on Windows.
extern const int kErrNotConn;

// The error the layer's callers report for a message too long for its buffer:
// EMSGSIZE on POSIX, WSAEMSGSIZE (10040) on Windows.
extern const int kErrMsgSize;

// ---------------------------------------------------------------- start-up --

// sockStartup: starts the socket library, version 2.0. Returns 0 or the
// start-up's own error code. Counted: every success must be balanced by one
// sockCleanup. POSIX: a counted no-op that always returns 0. Any thread.
[[nodiscard]] int sockStartup();

// sockCleanup: ends one start-up. Windows: when the count falls to zero the
// system closes every socket still open in the process. Result ignored by
// callers. Any thread.
int sockCleanup();

// ------------------------------------------------------------------ errors --

// lastSockError: the calling thread's last socket-library error
// (WSAGetLastError / errno). Read it right after the failing call.
[[nodiscard]] int lastSockError();

// lastSysError: the calling thread's last system error (GetLastError / errno).
[[nodiscard]] int lastSysError();

// ----------------------------------------------------------------- sockets --

// IPv4 socket address in the system's own layout: family, port (network
// order), address (network order), 8 zero bytes. Exactly 16 bytes.
struct SockAddrIn {
  std::uint16_t family;
  std::uint16_t portNet;
  std::uint32_t addrNet;
  std::uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "sockaddr_in is 16 bytes");

inline constexpr std::uint16_t kAfInet = 2;

// Host to network order for a 16-bit port.
[[nodiscard]] std::uint16_t hostToNet16(std::uint16_t v);

// sockCreate: a blocking IPv4 stream socket, never inherited by child
// processes. Returns the socket or kNoSocket (error in lastSockError).
// Never blocks. Any thread.
[[nodiscard]] Socket sockCreate();

// sockClose: releases the handle. 0 or -1 (lastSockError). Blocks as long as
// the linger option says. Only the socket's owner calls it: once it returns
// the number may be reused by any thread.
[[nodiscard]] int sockClose(Socket s);

// sockSetLinger: SO_LINGER with l_onoff = on, l_linger = seconds. 0 or -1.
int sockSetLinger(Socket s, int on, int seconds);

// sockSend: one send call, no flags; never raises SIGPIPE. Returns the bytes
// taken (> 0) or <= 0 on failure (lastSockError). Blocks while the send
// buffer is full. A signal never ends it early.
[[nodiscard]] int sockSend(Socket s, const void* buf, int len);

// sockRecv: one receive call, no flags. Returns the bytes received (> 0),
// 0 when the peer closed, or -1 (lastSockError). Blocks until data arrives.
[[nodiscard]] int sockRecv(Socket s, void* buf, int len);

// sockSendPair / sockRecvPair: one gathering send / one scattering receive
// over two buffers, the first filled or emptied before the second (POSIX
// sendmsg/recvmsg; Windows WSASend/WSARecv with two buffers). Lengths are
// >= 0 and their sum at most INT_MAX; a first buffer of length 0 is allowed.
// They return what sockSend and sockRecv do for the bytes of both together
// (taken, received, 0 when the peer closed, -1 with lastSockError), block
// the same way and are woken by sockInterrupt the same way. A receive of 0
// bytes in all returns 0 at once.
[[nodiscard]] int sockSendPair(Socket s, const void* first, int firstLen, const void* second,
                               int secondLen);
[[nodiscard]] int sockRecvPair(Socket s, void* first, int firstLen, void* second, int secondLen);

// sockRecvNow: sockRecv that never waits: the bytes waiting (> 0), 0 when
// the peer closed, kRecvNothing when nothing is waiting now, or -1
// (lastSockError). Windows: it receives only what the system counts as
// waiting, so a peer's close (or a count the system refuses) shows as
// kRecvNothing until a readiness wait reports it. Only the socket's user
// thread.
inline constexpr int kRecvNothing = -2;
[[nodiscard]] int sockRecvNow(Socket s, void* buf, int len);

// sockShutdownSend: half-close of the sending direction. 0 or -1.
int sockShutdownSend(Socket s);

// sockInterrupt: wakes every thread blocked in accept, connect, send or recv
// on s and makes later calls on it fail at once, WITHOUT releasing the
// handle: its owner still closes it with sockClose. Any thread; the caller
// must guarantee the owner has not closed s yet. Never blocks. Returns 0, or
// the negated native error when the system refused the usual way (Windows:
// CancelIoEx failed, as it may under a layered provider; POSIX: a shutdown
// failed); the calls are then ended another way (Windows: the base
// provider's socket, else an abortive shutdown; POSIX: both directions shut
// at once, a listener woken by a connection to it that its accept drops),
// and the caller logs the error. *woken (when given) is set to whether every
// blocked call was woken: false only when every way failed, and then s is
// left as it was, so a later call can try again.
int sockInterrupt(Socket s, bool* woken = nullptr);

// sockPrepareListener: options a listening socket needs before bind so that
// binding behaves the same on every platform (POSIX: SO_REUSEADDR, so a port
// held only by TIME_WAIT connections can be bound at once; Windows: none).
void sockPrepareListener(Socket s);

// sockBind / sockListen: 0 or -1 (lastSockError). Never block.
[[nodiscard]] int sockBind(Socket s, const SockAddrIn* addr);
[[nodiscard]] int sockListen(Socket s, int backlog);

// sockAccept: blocks until a client connects; the peer's address goes to
// *peer. The new socket is blocking and not inherited. kNoSocket on failure
// (lastSockError), also when sockInterrupt or a close ended the wait.
[[nodiscard]] Socket sockAccept(Socket listener, SockAddrIn* peer);

// sockConnect: blocks until connected or refused. 0 or -1 (lastSockError).
// sockInterrupt from another thread ends it with -1.
[[nodiscard]] int sockConnect(Socket s, const SockAddrIn* addr);

// sockWaitReadable: blocks without a time limit until s has data to read
// (or the peer closed it); afterwards s is in blocking mode. Returns
// 0 when readable, kWaitRegisterFailed when s could not be registered for
// the wait (not a socket, -1), kWaitFailed when the wait ended otherwise,
// also when sockInterrupt ended it or came before it (error EINTR/WSAEINTR);
// the error is in lastSockError.
inline constexpr int kWaitRegisterFailed = -1;
inline constexpr int kWaitFailed = -2;
[[nodiscard]] int sockWaitReadable(Socket s);

// sockWaitData: sockWaitReadable that may also receive the first bytes. It
// blocks like it and returns the same results and errors; on 0, *taken bytes
// (0..len, len >= 1) were received into buf, and *recvError holds a receive
// failure met at the end of the wait (0 = none) that the caller's next
// receive reports in place of receiving: the system hands such an error out
// once. A peer that closed with nothing taken shows in the next receive as
// ever (0). POSIX: the blocking receive is the wait (one system call where a
// wait and a receive were two). Windows: the event wait of sockWaitReadable;
// nothing is taken (*taken = 0, *recvError = 0). Only the socket's user
// thread calls it.
[[nodiscard]] int sockWaitData(Socket s, void* buf, int len, int* taken, int* recvError);

// sockLocalPort: the local port a socket is bound to (host order), or -1.
// Used by tests and tools that bind port 0.
[[nodiscard]] int sockLocalPort(Socket s);

// resolveIPv4: the first IPv4 address of a host name or dotted address, in
// network order. Returns 0, or the platform's resolver error code (never 0).
// Blocks in the system resolver. Any thread.
[[nodiscard]] int resolveIPv4(const char* name, std::uint32_t* addrNet);

// isOutOfResources: whether err, a socket error, says that the process or
// the system ran out of descriptors or buffer memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM; Windows: WSAEMFILE, WSAENOBUFS, WSA_NOT_ENOUGH_MEMORY):
// a failure that repeats at once until something is given back. Pure.
[[nodiscard]] bool isOutOfResources(int err);

// ------------------------------------------------------- descriptor reserve --

// fileReserveTake: holds one descriptor in reserve (opened on the first
// call, and again after a release), so that a file can still be opened once
// the process has used up every other one. True when one is held.
// fileReserveRelease: gives the reserve back to the system for the caller's
// next open; true when one was held. POSIX: /dev/null, close-on-exec;
// Windows: handles are not limited per process the way descriptors are, so
// both do nothing and return false. Never block; callers serialise them
// (the log lock).
bool fileReserveTake();
bool fileReserveRelease();

// --------------------------------------------------------------- readiness --

// A readiness poller: sockets watched for one report each that they can be
// read (data has come, or the peer closed or reset the connection), waited
// on together by one thread: many connections on few threads. POSIX: epoll
// with one-shot registrations and an eventfd for the wake; Windows: WSAPoll
// over the armed sockets and a loopback datagram socket for the wake. The
// calls follow the newer convention above: 0 (or a count) on success, the
// negated native error on failure. Never log, never throw.
struct Poller;

// pollerCreate: a new poller watching nothing, in *out (null on failure).
// Returns 0 or the negated error. Never blocks. Any thread.
[[nodiscard]] int pollerCreate(Poller** out);

// pollerClose: releases the poller; the sockets it watched stay open. Null
// is allowed. Only once no other call uses it. Never blocks.
void pollerClose(Poller* p);

// pollerArm: watches s for ONE report under key (any value but
// kPollerNoKey): the first wait that finds s readable reports key and stops
// watching s until it is armed again, so one thread at a time owns a
// reported socket. Arming a socket already armed replaces its key; data
// that is already waiting is reported by the next wait. A wait under way
// sees the socket (Windows: it is woken to take it in). Returns 0 or the
// negated error (an invalid socket). Never blocks; any thread.
inline constexpr std::uint64_t kPollerNoKey = ~std::uint64_t{0};
[[nodiscard]] int pollerArm(Poller* p, Socket s, std::uint64_t key);

// pollerForget: stops watching s, armed or not; call it before closing a
// socket the poller knows (POSIX: the close would do it, unless the socket
// lives on in a duplicate). A socket the poller does not know is no
// failure. Returns 0 or the negated error. Never blocks; any thread.
int pollerForget(Poller* p, Socket s);

// pollerWait: waits up to timeoutMs (negative: no limit) for armed sockets to
// become readable and writes the keys of up to room of them (room >= 1) to
// keys, each disarmed as it is reported. Returns the count, 0 when the time
// ran out or pollerWake (or a signal) ended the wait early, or the negated
// error. One thread waits on a poller at a time.
[[nodiscard]] int pollerWait(Poller* p, std::uint64_t* keys, int room, int timeoutMs);

// pollerWake: ends the wait under way on p, or the next one when none is.
// Returns 0 or the negated error. Never blocks; any thread.
[[nodiscard]] int pollerWake(Poller* p);

// -------------------------------------------------------------------- time --

// tickCount: milliseconds since an arbitrary start, wrapping at 2^32
// (GetTickCount; POSIX: the monotonic clock).
[[nodiscard]] std::uint32_t tickCount();

struct LocalTime {
  int year, month, day, hour, minute, second, millis;
};
// localTime: the local time of day with milliseconds (GetLocalTime).
void localTime(LocalTime* out);

// sleepMs: the calling thread sleeps ms milliseconds.
void sleepMs(std::uint32_t ms);

// ------------------------------------------------------------------ timers --

#if defined(_WIN32)
#define PLAT_TIMERCALL __stdcall
#else
#define PLAT_TIMERCALL
#endif

// The periodic timer's callback, in the shape of the multimedia timer's:
// timer id, message (0), user value, two further values (0).
using TimerProc = void(PLAT_TIMERCALL*)(unsigned id, unsigned msg, std::uintptr_t user,
                                        std::uintptr_t dw1, std::uintptr_t dw2);

// timerSet: a periodic timer whose first firing is periodMs from now and then
// every periodMs, calling proc(id, 0, user, 0, 0) on the platform's timer
// thread (Windows: timeSetEvent, resolution 1000 ms; POSIX: one timer thread
// of this layer, started on first use). Returns the timer id, 0 when no timer
// was created (error in lastSysError). Never calls proc itself; callers hold
// no lock that proc takes (the system may serialise the two). Any thread.
[[nodiscard]] unsigned timerSet(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user);

// timerKill: stops a timer; no firing starts after it returns, and one under
// way has ended (Windows: TIME_KILL_SYNCHRONOUS), except when called from
// inside proc, which may stop its own timer. So the caller must not hold a
// lock that proc takes. Unknown ids are ignored. Any thread.
void timerKill(unsigned id);

}  // namespace plat
