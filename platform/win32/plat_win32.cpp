// The Win32 backend of the operating-system layer: Winsock 2, the multimedia
// timers and the kernel's time services.
//
// Interrupting a blocked call. closesocket is the only documented way to end
// a plain blocking Winsock call from another thread, and it releases the
// handle, which must stay with its owner. So the four calls that block
// (accept, connect, send, recv) run here as overlapped operations (AcceptEx,
// ConnectEx, WSASend, WSARecv) on which the caller's thread waits, and
// sockInterrupt cancels them with CancelIoEx, which is documented for
// overlapped I/O issued by any thread on the handle. A socket that was
// interrupted is remembered until its owner closes it, so that a call made
// after the interrupt fails at once. The check of that mark and the start of
// an operation happen under one lock that sockInterrupt also takes: an
// interrupt either sees the operation pending and cancels it, or comes
// first and the operation is never started. Either way nothing can slip in
// between and block for good. Calls ended or refused that way report
// WSAEINTR, as a blocking call ended by a close does.
//
// shutdown is no substitute: it does not end a pending request under wine,
// and it cannot touch a listener or a socket that is not yet connected.

// winsock2.h before windows.h, and both before the headers that build on them.
#include <winsock2.h>
// (kept apart so that include sorting leaves the order alone)
#include <windows.h>
// (likewise)
#include <mmsystem.h>
#include <mswsock.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"

namespace plat {

static_assert(sizeof(SockAddrIn) == sizeof(sockaddr_in), "SockAddrIn is sockaddr_in");
static_assert(offsetof(SockAddrIn, portNet) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(SockAddrIn, addrNet) == offsetof(sockaddr_in, sin_addr));
static_assert(kAfInet == AF_INET);
static_assert(sizeof(Socket) == sizeof(SOCKET), "a Socket holds a SOCKET");

const int kErrNotConn = WSAENOTCONN;
const int kErrMsgSize = WSAEMSGSIZE;

namespace {

using fault::Call;

// The fault seam (platform/fault.h): true when this call is to fail, the
// armed error then being the thread's socket error (sockInjected) or its
// system error (sysInjected).
bool sockInjected(Call call) {
  int err = 0;
  if (!fault::hit(call, &err)) return false;
  WSASetLastError(err);
  return true;
}
bool sysInjected(Call call) {
  int err = 0;
  if (!fault::hit(call, &err)) return false;
  SetLastError(static_cast<DWORD>(err));
  return true;
}

// The error every call reports once sockInterrupt has ended it or refuses it.
constexpr int kErrInterrupted = WSAEINTR;

// SIO_BASE_HANDLE (_WSAIOR(IOC_WS2, 34)): the base provider's socket under a
// layered one. Not in every SDK's headers.
constexpr DWORD kSioBaseHandle = 0x48000022;

[[nodiscard]] SOCKET toSock(Socket s) { return static_cast<SOCKET>(s); }
[[nodiscard]] Socket fromSock(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

// ------------------------------------------------------- interrupted sockets --

// Process-wide state that is constant-initialised and never destroyed: the
// library does no work for it at load or at unload (DLL detach), and a late
// timer callback or a thread still inside a call finds it intact.
template <class T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

// Sockets that sockInterrupt has ended and their owners have not yet closed.
// Few at any time (one per aborted operation until its owner's close), so a
// vector scanned linearly serves. SRWLOCK needs no initialisation, so loading
// the library runs no code for it. Its place in the TCP libraries' lock
// order is written in core/watchdog.h: nothing is taken under it.
SRWLOCK g_interruptLock = SRWLOCK_INIT;
NeverDestroyed<std::vector<SOCKET>> g_interruptedStore;
std::vector<SOCKET>& g_interrupted = g_interruptedStore.value;

class InterruptGuard {
 public:
  InterruptGuard() { AcquireSRWLockExclusive(&g_interruptLock); }
  ~InterruptGuard() { ReleaseSRWLockExclusive(&g_interruptLock); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Callers hold the lock.
[[nodiscard]] bool isInterruptedLocked(SOCKET s) {
  return std::find(g_interrupted.begin(), g_interrupted.end(), s) != g_interrupted.end();
}

// Threads waiting in sockWaitReadable: the wait is on an event, not on an
// I/O request, so sockInterrupt signals the event instead of cancelling.
struct ReadWaiter {
  SOCKET s;
  WSAEVENT ev;
};
NeverDestroyed<std::vector<ReadWaiter>> g_readWaitersStore;
std::vector<ReadWaiter>& g_readWaiters = g_readWaitersStore.value;

void forgetInterrupted(SOCKET s) {
  InterruptGuard guard;
  std::erase(g_interrupted, s);
}

// Keeps the thread's socket error across clean-up calls that may change it.
class SavedSockError {
 public:
  SavedSockError() : err_(WSAGetLastError()) {}
  ~SavedSockError() { WSASetLastError(err_); }
  SavedSockError(const SavedSockError&) = delete;
  SavedSockError& operator=(const SavedSockError&) = delete;

 private:
  int err_;
};

// ------------------------------------------------------------ socket handles --

// A new overlapped IPv4 stream socket that launched processes do not inherit.
// Systems older than Windows 7 SP1 refuse WSA_FLAG_NO_HANDLE_INHERIT with
// WSAEINVAL; there the handle is made non-inheritable afterwards. The window
// in which a process launched by another thread could inherit it is small
// and exists only on those systems.
[[nodiscard]] SOCKET rawSocket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
      SavedSockError keep;
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
  }
  return s;
}

// rawSocket, never 0: callers' zero-filled records read 0 as "no socket yet".
// Should the system hand out 0, a second socket is taken while 0 is still
// open (so it differs) and 0 is given back.
[[nodiscard]] SOCKET newSocket() {
  SOCKET s = rawSocket();
  if (s == 0) {
    SOCKET other = rawSocket();
    SavedSockError keep;
    closesocket(s);
    s = other;
  }
  // A fresh number cannot carry a mark of its own yet: any mark on it was
  // left by an earlier socket with the same number that went away without
  // sockClose (a clean-up that closed everything, for instance).
  if (s != INVALID_SOCKET) forgetInterrupted(s);
  return s;
}

// Closes a socket of our own that never reached a caller.
void discardSocket(SOCKET s) {
  SavedSockError keep;
  closesocket(s);
}

// ------------------------------------------------------- overlapped requests --

// One overlapped request and the event it signals. Always waited for before
// it goes out of scope: the system writes into it until the request ends.
class Request {
 public:
  Request() { ov_.hEvent = WSACreateEvent(); }
  ~Request() {
    if (ov_.hEvent != WSA_INVALID_EVENT) {
      SavedSockError keep;
      WSACloseEvent(ov_.hEvent);
    }
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  [[nodiscard]] bool ok() const { return ov_.hEvent != WSA_INVALID_EVENT; }
  [[nodiscard]] WSAOVERLAPPED* ov() { return &ov_; }

 private:
  WSAOVERLAPPED ov_{};
};

// Starts an overlapped request on s with start(ov) unless s was interrupted,
// and waits until it ends. start returns TRUE when the request completed at
// once, FALSE with the socket error set otherwise (WSA_IO_PENDING: under
// way). True with *bytes set on success; false with the socket error set on
// failure, kErrInterrupted when sockInterrupt ended or refused it.
template <class Start>
[[nodiscard]] bool runRequest(SOCKET s, DWORD* bytes, Start start) {
  Request req;
  if (!req.ok()) return false;
  {
    InterruptGuard guard;
    if (isInterruptedLocked(s)) {
      WSASetLastError(kErrInterrupted);
      return false;
    }
    // Starting never blocks; the wait comes after the lock is released.
    if (!start(req.ov())) {
      const int err = WSAGetLastError();
      if (err != WSA_IO_PENDING) {
        WSASetLastError(err);
        return false;
      }
    }
  }
  // The event is signalled whether the request completed at once or later.
  WSAOVERLAPPED* ov = req.ov();
  if (WSAWaitForMultipleEvents(1, &ov->hEvent, TRUE, WSA_INFINITE, FALSE) != WSA_WAIT_EVENT_0) {
    // Cannot happen with a valid event; the request must still end before
    // its block is released, so cancel it and wait on the result itself.
    CancelIoEx(reinterpret_cast<HANDLE>(s), reinterpret_cast<LPOVERLAPPED>(ov));
  }
  DWORD flags = 0;
  if (WSAGetOverlappedResult(s, ov, bytes, TRUE, &flags)) return true;
  int err = WSAGetLastError();
  if (err == WSA_OPERATION_ABORTED) {
    InterruptGuard guard;
    if (isInterruptedLocked(s)) err = kErrInterrupted;
  }
  WSASetLastError(err);
  return false;
}

// The extension functions belong to the provider of the socket; they are
// looked up per call, as a pointer kept across a clean-up could outlive the
// provider's module.
template <class Fn>
[[nodiscard]] bool extension(SOCKET s, GUID id, Fn* fn) {
  DWORD bytes = 0;
  *fn = nullptr;
  return WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, fn, sizeof *fn, &bytes,
                  nullptr, nullptr) == 0 &&
         *fn != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- start-up --

int sockStartup() {
  if (int err = 0; fault::hit(Call::sockStartup, &err)) return err;
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data);
}

int sockCleanup() {
  if (sockInjected(Call::sockCleanup)) return -1;
  return WSACleanup();
}

// ------------------------------------------------------------------ errors --

int lastSockError() { return WSAGetLastError(); }
int lastSysError() { return static_cast<int>(GetLastError()); }

bool isOutOfResources(int err) {
  return err == WSAEMFILE || err == WSAENOBUFS || err == WSA_NOT_ENOUGH_MEMORY;
}

bool fileReserveTake() { return false; }
bool fileReserveRelease() { return false; }

// ----------------------------------------------------------------- sockets --

std::uint16_t hostToNet16(std::uint16_t v) { return htons(v); }

Socket sockCreate() {
  if (sockInjected(Call::sockCreate)) return kNoSocket;
  return fromSock(newSocket());
}

int sockClose(Socket s) {
  // Forgotten before the close: once closesocket returns, the number may
  // belong to another thread's new socket, which must not inherit the mark.
  forgetInterrupted(toSock(s));
  const int rc = closesocket(toSock(s));
  if (sockInjected(Call::sockClose)) return -1;
  return rc == 0 ? 0 : -1;
}

int sockSetLinger(Socket s, int on, int seconds) {
  if (sockInjected(Call::sockSetLinger)) return -1;
  linger l{};
  l.l_onoff = static_cast<u_short>(on);
  l.l_linger = static_cast<u_short>(seconds);
  return setsockopt(toSock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                    sizeof l) == 0
             ? 0
             : -1;
}

int sockSend(Socket s, const void* buf, int len) {
  if (sockInjected(Call::sockSend)) return -1;
  len = fault::clip(Call::sockSend, len);
  if (len < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSABUF wb{static_cast<ULONG>(len), static_cast<char*>(const_cast<void*>(buf))};
  DWORD sent = 0;
  const SOCKET h = toSock(s);
  const bool ok = runRequest(h, &sent, [&](WSAOVERLAPPED* ov) {
    DWORD now = 0;
    return WSASend(h, &wb, 1, &now, 0, ov, nullptr) == 0;
  });
  return ok ? static_cast<int>(sent) : -1;
}

int sockRecv(Socket s, void* buf, int len) {
  if (sockInjected(Call::sockRecv)) return -1;
  len = fault::clip(Call::sockRecv, len);
  // An overlapped receive of 0 bytes would wait for data; a receive of
  // nothing has nothing to wait for.
  if (len <= 0) {
    if (len == 0) return 0;
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSABUF wb{static_cast<ULONG>(len), static_cast<char*>(buf)};
  DWORD got = 0;
  const SOCKET h = toSock(s);
  const bool ok = runRequest(h, &got, [&](WSAOVERLAPPED* ov) {
    DWORD now = 0;
    DWORD flags = 0;
    return WSARecv(h, &wb, 1, &now, &flags, ov, nullptr) == 0;
  });
  return ok ? static_cast<int>(got) : -1;
}

namespace {
// Two buffers as one transfer of at most total bytes (the fault seam's short
// count), the first filled or emptied first; returns the bytes in both.
ULONG pairBuffers(WSABUF (&wb)[2], const void* first, int firstLen, const void* second,
                  int secondLen, int total) {
  const int a = std::clamp(firstLen, 0, total);
  const int b = std::clamp(secondLen, 0, total - a);
  wb[0] = WSABUF{static_cast<ULONG>(a), static_cast<char*>(const_cast<void*>(first))};
  wb[1] = WSABUF{static_cast<ULONG>(b), static_cast<char*>(const_cast<void*>(second))};
  return static_cast<ULONG>(a + b);
}
}  // namespace

int sockSendPair(Socket s, const void* first, int firstLen, const void* second, int secondLen) {
  if (sockInjected(Call::sockSendPair)) return -1;
  if (firstLen < 0 || secondLen < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const int total = fault::clip(Call::sockSendPair, firstLen + secondLen);
  WSABUF wb[2];
  pairBuffers(wb, first, firstLen, second, secondLen, total);
  DWORD sent = 0;
  const SOCKET h = toSock(s);
  const bool ok = runRequest(h, &sent, [&](WSAOVERLAPPED* ov) {
    DWORD now = 0;
    return WSASend(h, wb, 2, &now, 0, ov, nullptr) == 0;
  });
  return ok ? static_cast<int>(sent) : -1;
}

int sockRecvPair(Socket s, void* first, int firstLen, void* second, int secondLen) {
  if (sockInjected(Call::sockRecvPair)) return -1;
  if (firstLen < 0 || secondLen < 0) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const int total = fault::clip(Call::sockRecvPair, firstLen + secondLen);
  WSABUF wb[2];
  // As in sockRecv: a receive of nothing has nothing to wait for.
  if (pairBuffers(wb, first, firstLen, second, secondLen, total) == 0) return 0;
  DWORD got = 0;
  const SOCKET h = toSock(s);
  const bool ok = runRequest(h, &got, [&](WSAOVERLAPPED* ov) {
    DWORD now = 0;
    DWORD flags = 0;
    return WSARecv(h, wb, 2, &now, &flags, ov, nullptr) == 0;
  });
  return ok ? static_cast<int>(got) : -1;
}

int sockRecvNow(Socket s, void* buf, int len) {
  if (sockInjected(Call::sockRecvNow)) return -1;
  len = fault::clip(Call::sockRecvNow, len);
  if (len <= 0) {
    if (len == 0) return 0;
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  // What the system holds is received at once by the overlapped receive;
  // with nothing held it would wait, so it is not made.
  // A count the system cannot give counts as nothing waiting: the next
  // readiness wait reports whatever is there.
  u_long waiting = 0;
  if (ioctlsocket(toSock(s), FIONREAD, &waiting) != 0 || waiting == 0) return kRecvNothing;
  return sockRecv(s, buf, waiting < static_cast<u_long>(len) ? static_cast<int>(waiting) : len);
}

int sockShutdownSend(Socket s) {
  if (sockInjected(Call::sockShutdownSend)) return -1;
  return shutdown(toSock(s), SD_SEND) == 0 ? 0 : -1;
}

int sockInterrupt(Socket s, bool* woken) {
  if (woken) *woken = true;
  if (s == kNoSocket || s == 0) return 0;
  const SOCKET h = toSock(s);
  InterruptGuard guard;
  SavedSockError keep;
  if (!isInterruptedLocked(h)) {
    try {
      g_interrupted.push_back(h);
    } catch (const std::bad_alloc&) {
      // Without the mark a call started after this one is not refused, but
      // the one under way is still cancelled below.
    }
  }
  for (const ReadWaiter& w : g_readWaiters) {
    if (w.s == h) WSASetEvent(w.ev);
  }
  // Cancels the requests of every thread on s; does not wait for them.
  // ERROR_NOT_FOUND: nothing was pending.
  if (sysInjected(Call::osCancelIoEx)) {
    // Refused as a layered provider may: go on to the other ways below.
  } else if (CancelIoEx(reinterpret_cast<HANDLE>(h), nullptr) ||
             GetLastError() == ERROR_NOT_FOUND) {
    int err = 0;
    return fault::hit(Call::sockInterrupt, &err) ? -err : 0;
  }
  const DWORD err = GetLastError();
  // A layered provider may hand out handles of its own, on which the
  // requests cannot be cancelled: cancel them on the base provider's socket
  // they were passed down to.
  SOCKET base = INVALID_SOCKET;
  DWORD bytes = 0;
  if (WSAIoctl(h, kSioBaseHandle, nullptr, 0, &base, sizeof base, &bytes, nullptr, nullptr) == 0 &&
      base != INVALID_SOCKET && base != h &&
      (CancelIoEx(reinterpret_cast<HANDLE>(base), nullptr) || GetLastError() == ERROR_NOT_FOUND)) {
    return -static_cast<int>(err);  // ended, but the failure is reported
  }
  // Last resort: an abortive shutdown of both directions, which ends the
  // requests with most providers.
  sockSetLinger(s, 1, 0);
  if ((sockInjected(Call::osShutdown) || shutdown(h, SD_BOTH) != 0) && woken) *woken = false;
  return -static_cast<int>(err);
}

void sockPrepareListener(Socket) {
  (void)fault::hit(Call::sockPrepareListener, nullptr);  // counted; nothing to fail
  // Winsock already binds a port held only by TIME_WAIT connections and
  // refuses one held by a live listener: nothing to set.
}

int sockBind(Socket s, const SockAddrIn* addr) {
  if (sockInjected(Call::sockBind)) return -1;
  return bind(toSock(s), reinterpret_cast<const sockaddr*>(addr), sizeof *addr) == 0 ? 0 : -1;
}

int sockListen(Socket s, int backlog) {
  if (sockInjected(Call::sockListen)) return -1;
  return listen(toSock(s), backlog) == 0 ? 0 : -1;
}

Socket sockAccept(Socket listener, SockAddrIn* peer) {
  if (sockInjected(Call::sockAccept)) return kNoSocket;
  const SOCKET l = toSock(listener);
  LPFN_ACCEPTEX acceptEx = nullptr;
  if (!extension(l, WSAID_ACCEPTEX, &acceptEx)) return kNoSocket;
  const SOCKET a = newSocket();
  if (a == INVALID_SOCKET) return kNoSocket;

  // AcceptEx stores both addresses, each with 16 bytes to spare, and reads
  // no data with the connection.
  constexpr DWORD kAddrRoom = sizeof(sockaddr_in) + 16;
  char addrs[2 * kAddrRoom];
  DWORD bytes = 0;
  const bool ok = runRequest(l, &bytes, [&](WSAOVERLAPPED* ov) {
    DWORD now = 0;
    return acceptEx(l, a, addrs, 0, kAddrRoom, kAddrRoom, &now, ov) != FALSE;
  });
  // The accepted socket takes the listener's properties; without this,
  // shutdown and getpeername refuse it.
  if (!ok || setsockopt(a, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&l),
                        sizeof l) != 0) {
    discardSocket(a);
    return kNoSocket;
  }
  if (peer != nullptr) {
    sockaddr_in from{};
    int fromLen = sizeof from;
    SavedSockError keep;
    if (getpeername(a, reinterpret_cast<sockaddr*>(&from), &fromLen) != 0) from = sockaddr_in{};
    static_assert(sizeof from == sizeof *peer);
    CopyMemory(peer, &from, sizeof from);
  }
  return fromSock(a);
}

int sockConnect(Socket s, const SockAddrIn* addr) {
  if (sockInjected(Call::sockConnect)) return -1;
  const SOCKET h = toSock(s);
  LPFN_CONNECTEX connectEx = nullptr;
  if (!extension(h, WSAID_CONNECTEX, &connectEx)) return -1;
  // ConnectEx wants a bound socket; connect would bind it the same way. A
  // socket that is bound already answers WSAEINVAL and is used as it is.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(h, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 &&
      WSAGetLastError() != WSAEINVAL) {
    return -1;
  }
  DWORD bytes = 0;
  const bool ok = runRequest(h, &bytes, [&](WSAOVERLAPPED* ov) {
    return connectEx(h, reinterpret_cast<const sockaddr*>(addr), sizeof *addr, nullptr, 0, nullptr,
                     ov) != FALSE;
  });
  if (!ok) return -1;
  // Gives the socket the state of a connected one (shutdown, getpeername).
  return setsockopt(h, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) == 0 ? 0 : -1;
}

namespace {

// Ends a wait as interrupted, with the error a blocking call ended by a close
// reports.
int interruptedWait() {
  WSASetLastError(kErrInterrupted);
  return kWaitFailed;
}

[[nodiscard]] bool isInterrupted(SOCKET h) {
  InterruptGuard guard;
  return isInterruptedLocked(h);
}

// Makes a wait on h reachable by sockInterrupt, which then signals ev.
// Registered under the interrupt lock, so an interrupt either finds this wait
// and signals it, or came first: then false, and the wait must not start.
// *reachable stays false when memory ran out; the wait goes on unreachable.
[[nodiscard]] bool addReadWaiter(SOCKET h, WSAEVENT ev, bool* reachable) {
  InterruptGuard guard;
  if (isInterruptedLocked(h)) return false;
  try {
    g_readWaiters.push_back({h, ev});
    *reachable = true;
  } catch (const std::bad_alloc&) {
  }
  return true;
}

// Withdraws the wait's registration; whether h was interrupted meanwhile.
[[nodiscard]] bool removeReadWaiter(SOCKET h, WSAEVENT ev) {
  InterruptGuard guard;
  std::erase_if(g_readWaiters, [&](const ReadWaiter& w) { return w.ev == ev; });
  return isInterruptedLocked(h);
}

// The selection made the socket non-blocking: withdraw it and go back to
// blocking mode, so that a frame arriving in pieces is waited for rather
// than failed with WSAEWOULDBLOCK. The thread's socket error is kept.
void endEventSelect(SOCKET h) {
  SavedSockError keep;
  WSAEventSelect(h, nullptr, 0);
  u_long nonBlocking = 0;
  ioctlsocket(h, FIONBIO, &nonBlocking);
}

// Selects h's read and close events on ev and waits for one. Returns 0,
// kWaitRegisterFailed or kWaitFailed; h is blocking again afterwards.
int waitSelected(SOCKET h, WSAEVENT ev) {
  if (WSAEventSelect(h, ev, FD_READ | FD_CLOSE) != 0) return kWaitRegisterFailed;
  int result = 0;
  // An interrupt that landed between the registration and the selection may
  // have had its signal cleared by it: look at the mark again first.
  if (isInterrupted(h)) {
    result = interruptedWait();
  } else if (sockInjected(Call::osPoll) ||
             WSAWaitForMultipleEvents(1, &ev, TRUE, WSA_INFINITE, FALSE) != WSA_WAIT_EVENT_0) {
    result = kWaitFailed;
  }
  endEventSelect(h);
  return result;
}

}  // namespace

int sockWaitReadable(Socket s) {
  if (sockInjected(Call::sockWaitReadable)) return kWaitFailed;
  const SOCKET h = toSock(s);
  const WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return kWaitRegisterFailed;
  bool reachable = false;
  if (!addReadWaiter(h, ev, &reachable)) {
    WSACloseEvent(ev);
    return interruptedWait();
  }
  int result = waitSelected(h, ev);
  if (reachable && removeReadWaiter(h, ev) && result == 0) result = interruptedWait();
  SavedSockError keep;
  WSACloseEvent(ev);
  return result;
}

int sockWaitData(Socket s, void*, int, int* taken, int* recvError) {
  *taken = 0;
  *recvError = 0;
  if (sockInjected(Call::sockWaitData)) return kWaitFailed;
  (void)fault::clip(Call::sockWaitData, 0);  // takes nothing: nothing to cut
  return sockWaitReadable(s);
}

int sockLocalPort(Socket s) {
  if (sockInjected(Call::sockLocalPort)) return -1;
  sockaddr_in local{};
  int len = sizeof local;
  if (getsockname(toSock(s), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  return ntohs(local.sin_port);
}

int resolveIPv4(const char* name, std::uint32_t* addrNet) {
  if (int err = 0; fault::hit(Call::resolveIPv4, &err)) return err;
  const hostent* h = gethostbyname(name);
  if (h == nullptr) {
    const int err = WSAGetLastError();
    return err != 0 ? err : WSANO_DATA;
  }
  if (h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr ||
      h->h_addr_list[0] == nullptr) {
    WSASetLastError(WSANO_DATA);
    return WSANO_DATA;
  }
  CopyMemory(addrNet, h->h_addr_list[0], 4);
  return 0;
}

// --------------------------------------------------------------- readiness --

// The watched sockets, each armed for one report or resting, under a lock;
// a wait polls the armed ones and a loopback datagram socket that the wake
// (and an arm while a wait is under way) sends a byte to. WSAPoll leaves the
// sockets' modes and the overlapped requests of other calls alone.
struct Poller {
  struct Watched {
    SOCKET s;
    std::uint64_t key;
    bool armed;
  };
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<Watched> watched;  // guarded by lock
  bool waiting = false;          // guarded by lock: a wait is polling
  SOCKET wake = INVALID_SOCKET;  // non-blocking, bound to loopback
  sockaddr_in wakeAddr{};
  std::vector<WSAPOLLFD> fds;  // the waiter's own
};

namespace {

class PollerGuard {
 public:
  explicit PollerGuard(Poller* p) : p_(p) { AcquireSRWLockExclusive(&p_->lock); }
  ~PollerGuard() { ReleaseSRWLockExclusive(&p_->lock); }
  PollerGuard(const PollerGuard&) = delete;
  PollerGuard& operator=(const PollerGuard&) = delete;

 private:
  Poller* p_;
};

int negSockError() {
  const int err = WSAGetLastError();
  return err != 0 ? -err : -WSAEINVAL;
}

// One byte to the wake socket; false with the socket error set.
bool sendWake(Poller* p) {
  const char one = 1;
  if (sendto(p->wake, &one, 1, 0, reinterpret_cast<const sockaddr*>(&p->wakeAddr),
             sizeof p->wakeAddr) == 1) {
    return true;
  }
  // A full buffer means wakes are pending already.
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

void drainWake(Poller* p) {
  char sink[64];
  while (recv(p->wake, sink, sizeof sink, 0) > 0) {
  }
}

// The events a report answers: data, the peer's close, a failure.
constexpr SHORT kReadyEvents = POLLRDNORM | POLLHUP | POLLERR;

}  // namespace

int pollerCreate(Poller** out) {
  *out = nullptr;
  if (sockInjected(Call::pollerCreate)) return negSockError();
  auto* p = new (std::nothrow) Poller;
  if (p == nullptr) return -WSA_NOT_ENOUGH_MEMORY;
  p->wake = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  p->wakeAddr.sin_family = AF_INET;
  p->wakeAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof p->wakeAddr;
  u_long nonBlocking = 1;
  if (p->wake == INVALID_SOCKET ||
      bind(p->wake, reinterpret_cast<const sockaddr*>(&p->wakeAddr), sizeof p->wakeAddr) != 0 ||
      getsockname(p->wake, reinterpret_cast<sockaddr*>(&p->wakeAddr), &len) != 0 ||
      ioctlsocket(p->wake, FIONBIO, &nonBlocking) != 0) {
    const int err = negSockError();
    pollerClose(p);
    return err;
  }
  *out = p;
  return 0;
}

void pollerClose(Poller* p) {
  if (p == nullptr) return;
  if (p->wake != INVALID_SOCKET) discardSocket(p->wake);
  delete p;
}

int pollerArm(Poller* p, Socket s, std::uint64_t key) {
  if (sockInjected(Call::pollerArm)) return negSockError();
  if (s == kNoSocket || s == 0 || key == kPollerNoKey) return -WSAENOTSOCK;
  const SOCKET h = toSock(s);
  bool wake = false;
  {
    PollerGuard guard(p);
    auto it = std::find_if(p->watched.begin(), p->watched.end(),
                           [&](const Poller::Watched& w) { return w.s == h; });
    if (it != p->watched.end()) {
      it->key = key;
      it->armed = true;
    } else {
      try {
        p->watched.push_back({h, key, true});
      } catch (const std::bad_alloc&) {
        return -WSA_NOT_ENOUGH_MEMORY;
      }
    }
    wake = p->waiting;
  }
  // The wait under way polls what was armed when it began: it starts over.
  if (wake) {
    SavedSockError keep;
    sendWake(p);
  }
  return 0;
}

int pollerForget(Poller* p, Socket s) {
  if (sockInjected(Call::pollerForget)) return negSockError();
  const SOCKET h = toSock(s);
  PollerGuard guard(p);
  std::erase_if(p->watched, [&](const Poller::Watched& w) { return w.s == h; });
  return 0;
}

int pollerWait(Poller* p, std::uint64_t* keys, int room, int timeoutMs) {
  if (room < 1) return -WSAEINVAL;
  {
    PollerGuard guard(p);
    try {
      p->fds.clear();
      p->fds.push_back({p->wake, POLLRDNORM, 0});
      for (const Poller::Watched& w : p->watched) {
        if (w.armed) p->fds.push_back({w.s, POLLRDNORM, 0});
      }
    } catch (const std::bad_alloc&) {
      return -WSA_NOT_ENOUGH_MEMORY;
    }
    p->waiting = true;
  }
  const int n = sockInjected(Call::pollerWait)
                    ? SOCKET_ERROR
                    : WSAPoll(p->fds.data(), static_cast<ULONG>(p->fds.size()),
                              timeoutMs < 0 ? -1 : timeoutMs);
  const int err = n == SOCKET_ERROR ? negSockError() : 0;
  PollerGuard guard(p);
  p->waiting = false;
  if (n == SOCKET_ERROR) return err;
  if (p->fds[0].revents != 0) drainWake(p);
  int count = 0;
  for (std::size_t i = 1; i < p->fds.size() && count < room; ++i) {
    if ((p->fds[i].revents & kReadyEvents) == 0) continue;
    for (Poller::Watched& w : p->watched) {
      // Reported once: disarmed as it goes out. A socket forgotten (or
      // disarmed) while the wait polled is not reported.
      if (w.s == p->fds[i].fd && w.armed) {
        w.armed = false;
        keys[count++] = w.key;
        break;
      }
    }
  }
  return count;
}

int pollerWake(Poller* p) {
  if (sockInjected(Call::pollerWake)) return negSockError();
  return sendWake(p) ? 0 : negSockError();
}

// -------------------------------------------------------------------- time --

std::uint32_t tickCount() { return GetTickCount(); }

void localTime(LocalTime* out) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  out->year = t.wYear;
  out->month = t.wMonth;
  out->day = t.wDay;
  out->hour = t.wHour;
  out->minute = t.wMinute;
  out->second = t.wSecond;
  out->millis = t.wMilliseconds;
}

void sleepMs(std::uint32_t ms) { Sleep(ms); }

// ------------------------------------------------------------------ timers --

unsigned timerSet(std::uint32_t periodMs, TimerProc proc, std::uintptr_t user) {
  // TimerProc has the multimedia callback's shape and calling convention;
  // only the spelling of its pointer-sized integers differs (uintptr_t
  // against DWORD_PTR), so the system calls proc directly.
  static_assert(sizeof(std::uintptr_t) == sizeof(DWORD_PTR));
  if (sysInjected(Call::timerSet)) return 0;
  // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns, no callback runs, so
  // a library unloaded after its records ended never runs one late.
  return timeSetEvent(periodMs, 1000, reinterpret_cast<LPTIMECALLBACK>(proc),
                      static_cast<DWORD_PTR>(user),
                      TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
}

void timerKill(unsigned id) {
  // Unknown ids come back as MMSYSERR_INVALPARAM, which is ignored. The
  // multimedia timer explicitly allows this call inside a callback.
  if (id != 0) timeKillEvent(id);
}

}  // namespace plat
