// POSIX backend of the platform contract: sockets, errors, time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fault.h"
#include "platform/platform.h"

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace plat {

const int kErrNotConn = ENOTCONN;
const int kErrMsgSize = EMSGSIZE;

namespace {

std::atomic<int> g_startups{0};

using fault::Call;

// The fault seam (platform/fault.h): true when this call is to fail, errno
// then holding the armed error.
bool injected(Call call) { return fault::hitErrno(call); }

// The contract promises that 0 is never a socket: a zero-filled record treats
// it as "none". If descriptor 0 is free, socket() can return it; move it up.
Socket avoidZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int clampLen(int len) { return len < 0 ? 0 : len; }

}  // namespace

int sockStartup() {
  if (int err = 0; fault::hit(Call::sockStartup, &err)) return err;
  g_startups.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int sockCleanup() {
  if (injected(Call::sockCleanup)) return -1;
  g_startups.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

int lastSockError() { return errno; }
int lastSysError() { return errno; }

bool isOutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

namespace {
int g_reserve = -1;  // callers serialise (fileReserveTake)
}  // namespace

bool fileReserveTake() {
  if (g_reserve < 0) g_reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return g_reserve >= 0;
}

bool fileReserveRelease() {
  if (g_reserve < 0) return false;
  close(g_reserve);
  g_reserve = -1;
  return true;
}

std::uint16_t hostToNet16(std::uint16_t v) { return htons(v); }

Socket sockCreate() {
  if (injected(Call::sockCreate)) return kNoSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  return avoidZero(fd);
}

int sockClose(Socket s) {
  if (s < 0 || s > INT32_MAX) {
    errno = EBADF;
    return -1;
  }
  // A close interrupted by a signal has still released the descriptor on
  // Linux: never retry it.
  int rc = close(static_cast<int>(s));
  if (injected(Call::sockClose)) return -1;
  if (rc < 0 && errno == EINTR) return 0;
  return rc < 0 ? -1 : 0;
}

int sockSetLinger(Socket s, int on, int seconds) {
  if (injected(Call::sockSetLinger)) return -1;
  linger l{};
  l.l_onoff = on;
  l.l_linger = seconds;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

namespace {
// Senders inside sockSend, by descriptor number, so that sockInterrupt
// knows when a sender may be in the kernel (see wake). A number beyond the
// table always counts as having one.
constexpr int kSenderSlots = 1 << 16;
std::atomic<std::uint16_t> g_senders[kSenderSlots];

// Counts a sender on fd from before its send call reaches the kernel until
// after it returned.
class SenderInside {
 public:
  explicit SenderInside(int fd) : fd_(fd >= 0 && fd < kSenderSlots ? fd : -1) {
    if (fd_ >= 0) g_senders[fd_].fetch_add(1, std::memory_order_seq_cst);
  }
  ~SenderInside() {
    if (fd_ >= 0) g_senders[fd_].fetch_sub(1, std::memory_order_seq_cst);
  }
  SenderInside(const SenderInside&) = delete;
  SenderInside& operator=(const SenderInside&) = delete;

 private:
  int fd_;
};

bool senderMayBeInside(int fd) {
  return fd < 0 || fd >= kSenderSlots || g_senders[fd].load(std::memory_order_seq_cst) != 0;
}
}  // namespace

int sockSend(Socket s, const void* buf, int len) {
  if (injected(Call::sockSend)) return -1;
  len = fault::clip(Call::sockSend, len);
  SenderInside inside(static_cast<int>(s));
  ssize_t n;
  do {
    n = send(static_cast<int>(s), buf, static_cast<size_t>(clampLen(len)), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockRecv(Socket s, void* buf, int len) {
  if (injected(Call::sockRecv)) return -1;
  len = fault::clip(Call::sockRecv, len);
  ssize_t n;
  do {
    n = recv(static_cast<int>(s), buf, static_cast<size_t>(clampLen(len)), 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

namespace {
// Two buffers as one transfer of at most total bytes (the fault seam's short
// count), the first filled or emptied first.
int pairVector(iovec (&v)[2], const void* first, int firstLen, const void* second, int secondLen,
               int total) {
  firstLen = clampLen(firstLen);
  secondLen = clampLen(secondLen);
  const int a = firstLen < total ? firstLen : total;
  const int b = secondLen < total - a ? secondLen : total - a;
  v[0] = iovec{const_cast<void*>(first), static_cast<size_t>(a)};
  v[1] = iovec{const_cast<void*>(second), static_cast<size_t>(b < 0 ? 0 : b)};
  return a + (b < 0 ? 0 : b);
}
}  // namespace

int sockSendPair(Socket s, const void* first, int firstLen, const void* second, int secondLen) {
  if (injected(Call::sockSendPair)) return -1;
  const int total = fault::clip(Call::sockSendPair, clampLen(firstLen) + clampLen(secondLen));
  msghdr m{};
  iovec v[2];
  pairVector(v, first, firstLen, second, secondLen, total);
  m.msg_iov = v;
  m.msg_iovlen = 2;
  SenderInside inside(static_cast<int>(s));
  ssize_t n;
  do {
    n = sendmsg(static_cast<int>(s), &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockRecvPair(Socket s, void* first, int firstLen, void* second, int secondLen) {
  if (injected(Call::sockRecvPair)) return -1;
  const int total = fault::clip(Call::sockRecvPair, clampLen(firstLen) + clampLen(secondLen));
  msghdr m{};
  iovec v[2];
  if (pairVector(v, first, firstLen, second, secondLen, total) == 0) return 0;
  m.msg_iov = v;
  m.msg_iovlen = 2;
  ssize_t n;
  do {
    n = recvmsg(static_cast<int>(s), &m, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockRecvNow(Socket s, void* buf, int len) {
  if (injected(Call::sockRecvNow)) return -1;
  len = fault::clip(Call::sockRecvNow, len);
  ssize_t n;
  do {
    n = recv(static_cast<int>(s), buf, static_cast<size_t>(clampLen(len)), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kRecvNothing;
  return n < 0 ? -1 : static_cast<int>(n);
}

int sockShutdownSend(Socket s) {
  if (injected(Call::sockShutdownSend)) return -1;
  return shutdown(static_cast<int>(s), SHUT_WR) == 0 ? 0 : -1;
}

namespace {
// A socket that can never carry anything: a local stream socket that is not
// connected. An interrupted socket's number is made to name it, so every
// later call on that number fails at once (recv, send and shutdown with
// ENOTCONN, connect and accept with EINVAL-like errors, a wait for data ends
// at once) while the number itself stays taken until the owner closes it.
int deadDescriptor() {
  static int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd;
}

// True when fd names the dead socket: an interrupt has swapped it in.
bool isInterrupted(int fd) {
  int dead = deadDescriptor();
  struct stat a {
  }, b{};
  if (dead < 0 || fstat(fd, &a) != 0 || fstat(dead, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Interrupts that woke a listener by connecting to it: from the first one
// on, sockAccept looks whether the connection it got was such a wake-up.
std::atomic<int> g_selfConnects{0};

// One shutdown; 0, or the error.
int shutdownOnce(int fd, int how) {
  if (!injected(how == SHUT_RDWR ? Call::osShutdownBoth : Call::osShutdown) &&
      shutdown(fd, how) == 0) {
    return 0;
  }
  return errno;
}

// Whether a shutdown's result means its waiters are woken. A socket that is
// not connected (ENOTCONN: reset, or never connected) has still been marked
// and its waiters woken by Linux, and nothing else can be blocked on it: that
// counts as done, and is no failure to report. The first shutdown of a wake
// is not trusted with it alone, though: both directions are shut after it
// as after a failure, which costs nothing on such a socket and wakes the
// waiters wherever the system did not.
bool wokenBy(int err) { return err == 0 || err == ENOTCONN; }

// Wakes an accept blocked on a listener without shutdown: a connection to
// it from this process, which sockAccept recognises (the listener's number
// names the dead socket by then) and closes. False when none could be made.
bool connectToSelf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    return false;
  }
  if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c < 0) return false;
  g_selfConnects.fetch_add(1);
  bool ok = connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS;
  close(c);
  return ok;
}

bool isListening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

// Shuts down what wakes the calls blocked on the socket behind fd (number:
// the descriptor number callers use). Shutting down the receiving side wakes
// a blocked recv, a wait for data, accept (a listening socket stops
// listening) and connect (a connecting socket is disconnected) without
// sending anything, so the linger-0 release that follows still resets the
// connection. A blocked send needs the sending side shut down too, which
// queues a FIN behind the unsent data: done whenever a sender may be inside
// sockSend on the number (a sender that has just entered the kernel may not
// have queued anything yet, and would then sleep for room unwoken), and
// only then, so an aborted receive still ends in a reset.
// When a shutdown fails, both directions are shut at once instead, and a
// listener is woken by a connection to it. Returns 0, or the error of the
// shutdown that failed; *woken tells whether every blocked call was woken.
int wake(int fd, int number, bool* woken) {
  int err = shutdownOnce(fd, SHUT_RD);
  bool readWoken = err == 0;
  bool both = false;
  if (!readWoken) {
    readWoken = both = wokenBy(shutdownOnce(fd, SHUT_RDWR));
    if (!readWoken && isListening(fd)) readWoken = connectToSelf(fd);
  }
  if (err == ENOTCONN) err = 0;
  bool sendWoken = true;
  if (!both && senderMayBeInside(number)) {
    int wr = shutdownOnce(fd, SHUT_WR);
    if (wr != 0) {
      if (err == 0 && wr != ENOTCONN) err = wr;
      sendWoken = wokenBy(shutdownOnce(fd, SHUT_RDWR));
    }
  }
  *woken = readWoken && sendWoken;
  return err;
}
}  // namespace

int sockInterrupt(Socket s, bool* woken) {
  int fd = static_cast<int>(s);
  int saved = errno;
  bool done = true;
  int err = 0;
  // Calls not yet started (a connect about to begin, a receive with data
  // still queued) must fail too: the socket is swapped out from under the
  // number, and only then are the calls inside woken, so a woken wait for
  // data already finds the number interrupted. A call still inside the
  // kernel keeps the socket until it returns; then the socket is released
  // with whatever linger it has. Should no spare descriptor be left to keep
  // the socket reachable across the swap, it is woken first instead.
  int dead = deadDescriptor();
  int keep = injected(Call::osDup) ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (keep < 0) err = wake(fd, fd, &done);
  // Without a spare descriptor a wake that failed leaves the number naming
  // the socket, so that a later interrupt can still reach it.
  if (dead >= 0 && done) dup3(dead, fd, O_CLOEXEC);
  if (keep >= 0) {
    err = wake(keep, fd, &done);
    // Not woken: the number names the socket again, so that a later
    // interrupt (the watchdog's next firing) can reach it.
    if (!done) dup3(keep, fd, O_CLOEXEC);
    close(keep);
  }
  int injectedErr = 0;
  if (fault::hit(Call::sockInterrupt, &injectedErr) && err == 0) err = injectedErr;
  if (woken) *woken = done;
  errno = saved;
  return -err;
}

void sockPrepareListener(Socket s) {
  if (injected(Call::sockPrepareListener)) return;
  int one = 1;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int sockBind(Socket s, const SockAddrIn* addr) {
  if (injected(Call::sockBind)) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = addr->portNet;
  sa.sin_addr.s_addr = addr->addrNet;
  return bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int sockListen(Socket s, int backlog) {
  if (injected(Call::sockListen)) return -1;
  return listen(static_cast<int>(s), backlog) == 0 ? 0 : -1;
}

Socket sockAccept(Socket listener, SockAddrIn* peer) {
  if (injected(Call::sockAccept)) return kNoSocket;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd;
  do {
    fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSocket;
  // A connection an interrupt made to wake this accept (connectToSelf): the
  // listener's number names the dead socket now. Not a client: closed.
  if (g_selfConnects.load() != 0 && isInterrupted(static_cast<int>(listener))) {
    close(fd);
    errno = EINTR;
    return kNoSocket;
  }
  if (peer) {
    std::memset(peer, 0, sizeof *peer);
    peer->family = kAfInet;
    peer->portNet = sa.sin_port;
    peer->addrNet = sa.sin_addr.s_addr;
  }
  return avoidZero(fd);
}

int sockConnect(Socket s, const SockAddrIn* addr) {
  if (injected(Call::sockConnect)) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = addr->portNet;
  sa.sin_addr.s_addr = addr->addrNet;
  int fd = static_cast<int>(s);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR) return -1;
  // Interrupted by a signal: the connection goes on in the background. Wait
  // for it to finish and take its outcome.
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int rc = injected(Call::osPoll) ? -1 : poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

int sockWaitReadable(Socket s) {
  if (injected(Call::sockWaitReadable)) return kWaitFailed;
  if (s < 0 || s > INT32_MAX) {
    errno = EBADF;
    return kWaitRegisterFailed;
  }
  pollfd p{static_cast<int>(s), POLLIN, 0};
  for (;;) {
    int rc = injected(Call::osPoll) ? -1 : poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return kWaitFailed;
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return kWaitRegisterFailed;
    }
    // Woken by sockInterrupt: the wait failed, as on every platform.
    if (isInterrupted(static_cast<int>(s))) {
      errno = EINTR;
      return kWaitFailed;
    }
    // POLLHUP/POLLERR: the receive that follows reports the cause.
    return 0;
  }
}

int sockWaitData(Socket s, void* buf, int len, int* taken, int* recvError) {
  *taken = 0;
  *recvError = 0;
  if (injected(Call::sockWaitData)) return kWaitFailed;
  len = fault::clip(Call::sockWaitData, len);
  if (s < 0 || s > INT32_MAX) {
    errno = EBADF;
    return kWaitRegisterFailed;
  }
  const int fd = static_cast<int>(s);
  for (;;) {
    ssize_t n = recv(fd, buf, static_cast<size_t>(len < 1 ? 1 : len), 0);
    if (n > 0) {
      *taken = static_cast<int>(n);
      return 0;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EBADF) return kWaitRegisterFailed;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Someone made the socket non-blocking: wait the plain way.
      int rc = sockWaitReadable(s);
      if (rc != 0) return rc;
      continue;
    }
    // Ended without data: an interrupt (before or during the wait), the
    // peer's close or a failure of the connection.
    if (isInterrupted(fd)) {
      errno = EINTR;
      return kWaitFailed;
    }
    *recvError = err;
    if (err != 0) errno = err;
    return 0;
  }
}

int sockLocalPort(Socket s) {
  if (injected(Call::sockLocalPort)) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

int resolveIPv4(const char* name, std::uint32_t* addrNet) {
  if (int err = 0; fault::hit(Call::resolveIPv4, &err)) return err;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM && errno != 0) return errno;
    return rc;  // EAI_* codes are negative, never 0
  }
  int out = EAI_NONAME;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr) {
      *addrNet = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      out = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

// --------------------------------------------------------------- readiness --

#if defined(__linux__)
// The epoll descriptor and the eventfd that wakes a wait; the eventfd is
// registered (level-triggered, not one-shot) under kPollerNoKey, which no
// caller may use.
struct Poller {
  int ep = -1;
  int wake = -1;
};

namespace {
constexpr std::uint32_t kArmEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// The most events one epoll_wait takes: a wait reports at most this many.
constexpr int kPollerBatch = 256;

int negErrno() { return errno != 0 ? -errno : -EIO; }
}  // namespace

int pollerCreate(Poller** out) {
  *out = nullptr;
  if (injected(Call::pollerCreate)) return negErrno();
  auto* p = new (std::nothrow) Poller;
  if (p == nullptr) return -ENOMEM;
  p->ep = epoll_create1(EPOLL_CLOEXEC);
  p->wake = p->ep < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kPollerNoKey;
  if (p->ep < 0 || p->wake < 0 || epoll_ctl(p->ep, EPOLL_CTL_ADD, p->wake, &ev) != 0) {
    const int err = negErrno();
    pollerClose(p);
    return err;
  }
  *out = p;
  return 0;
}

void pollerClose(Poller* p) {
  if (p == nullptr) return;
  if (p->wake >= 0) close(p->wake);
  if (p->ep >= 0) close(p->ep);
  delete p;
}

int pollerArm(Poller* p, Socket s, std::uint64_t key) {
  if (injected(Call::pollerArm)) return negErrno();
  if (s < 0 || s > INT32_MAX || key == kPollerNoKey) return -EBADF;
  const int fd = static_cast<int>(s);
  epoll_event ev{};
  ev.events = kArmEvents;
  ev.data.u64 = key;
  // A socket registered before is re-armed; a new one is added.
  if (epoll_ctl(p->ep, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
  if (errno != ENOENT) return negErrno();
  return epoll_ctl(p->ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : negErrno();
}

int pollerForget(Poller* p, Socket s) {
  if (injected(Call::pollerForget)) return negErrno();
  if (s < 0 || s > INT32_MAX) return 0;
  if (epoll_ctl(p->ep, EPOLL_CTL_DEL, static_cast<int>(s), nullptr) == 0) return 0;
  // Not registered, or the number no longer names what was registered (an
  // interrupt swapped it): nothing to forget.
  return errno == ENOENT || errno == EBADF || errno == EPERM ? 0 : negErrno();
}

int pollerWait(Poller* p, std::uint64_t* keys, int room, int timeoutMs) {
  if (room < 1) return -EINVAL;
  epoll_event events[kPollerBatch];
  const int most = room < kPollerBatch ? room : kPollerBatch;
  const int n = injected(Call::pollerWait) ? -1 : epoll_wait(p->ep, events, most, timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : negErrno();
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kPollerNoKey) {
      std::uint64_t drained = 0;
      while (read(p->wake, &drained, sizeof drained) > 0) {
      }
      continue;
    }
    keys[count++] = events[i].data.u64;
  }
  return count;
}

int pollerWake(Poller* p) {
  if (injected(Call::pollerWake)) return negErrno();
  const std::uint64_t one = 1;
  // EAGAIN: the counter is full, so a wake is pending already.
  if (write(p->wake, &one, sizeof one) == sizeof one || errno == EAGAIN) return 0;
  return negErrno();
}
#endif

std::uint32_t tickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void localTime(LocalTime* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &t);
  out->year = t.tm_year + 1900;
  out->month = t.tm_mon + 1;
  out->day = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->millis = static_cast<int>(ts.tv_nsec / 1000000);
}

void sleepMs(std::uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
