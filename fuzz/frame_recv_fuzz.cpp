// libFuzzer target for the frame receiver: tcpRecv on a full record whose
// socket is one end of a real loopback TCP connection. A sender thread
// writes a stream made from the input to the other end in pieces the input
// chooses, waiting after each piece until the receiver has taken it, so the
// receiver's calls see every possible split; in place of any piece it may
// reset the connection instead. The stream is parsed here independently of
// the core, and the receiver's result is checked against that parse:
//  - a length field of 0 or less or above the record's room is refused;
//  - a frame that arrived whole is accepted, its length and payload read
//    back exactly, its comp byte stored sign-extended;
//  - any failure leaves the record's comp as it was;
//  - the receiver takes no byte behind the frame: what is left in the
//    socket afterwards is exactly the rest of the stream (4 to 7 bytes taken
//    when the length is refused, all that arrived when the stream ended).
// The input may have the frame received into memory outside the record
// (tcpRecvInto), with a room that may be too short: the frame is then kept
// (its length returned, nothing written, comp unchanged) and a second
// receive with room enough (outside memory again, or the record's own
// buffer by tcpRecv) must deliver it whole, under the same checks; nothing
// outside the room is ever written, and no frame stays kept at the end.
//
// Input layout (little-endian):
//   0..3   the comp the record holds before the receive (any 32-bit value)
//   4      reset: 0 = none, the stream ends with an orderly close; k = the
//          sender resets the connection in place of its k-th piece
//   5      low 6 bits: length of a following frame's bytes behind this one;
//          bit 7: the stream ends where the input ends (no padding)
//   5      bit 6: a short room is half the frame's length, not one less
//   6      low 5 bits: P, the number of piece sizes that follow; bits 5-7:
//          the receive (kInto*): 0 = tcpRecv into the record, as ever
//   7..    P piece sizes, 2 bytes each (0 reads as 1); the rest of the
//          stream, if any, goes as one last piece
//   then   the stream: header (length, comp, 3 reserved bytes) and payload.
//          A valid length beyond the payload given is filled with a pattern
//          unless bit 7 of byte 5 says to stop there.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/tcp.h"

using namespace zelk::core;

// The core writes its failure lines here; their text is the unit suites' job.
const char* const zelk::core::kErrorLogPath = "/dev/null";

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPrefix = 7;       // bytes before the piece sizes
constexpr std::size_t kTailMask = 0x3F;  // bits of byte 5: the next frame's bytes
constexpr std::uint8_t kNoPadding = 0x80;
// Every split of a header and of a frame's edges needs few pieces; more
// would only slow the run down, each piece being a round trip of threads.
constexpr std::size_t kPiecesMask = 0x1F;
// Bits of byte 6 above the piece count: how the frame is received.
constexpr unsigned kIntoShift = 5;
constexpr unsigned kIntoOutside = 1;      // tcpRecvInto, into memory outside the record
constexpr unsigned kIntoShortRoom = 2;    // a room too short first: the frame is kept
constexpr unsigned kIntoThenRecord = 4;   // the kept frame then received by tcpRecv
constexpr std::uint8_t kHalfRoom = 0x40;  // byte 5: the short room is half the length
// The outside memory: poisoned, the room at an offset into it.
constexpr std::size_t kDestOffset = 8;
constexpr std::uint8_t kPoison = 0x5A;

// A system call the harness itself needs failed: not a finding about the
// receiver, but the run cannot go on.
[[noreturn]] void harness(const char* what) {
  std::fprintf(stderr, "frame receiver harness: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame receiver check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::int32_t le32(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

std::uint8_t filler(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + 17); }

// One case: the stream, its pieces, where the reset goes, the comp before.
struct Case {
  std::int32_t compBefore = 0;
  Bytes stream;
  std::vector<std::size_t> pieces;  // sum = stream.size()
  std::size_t resetAt = 0;          // 1-based piece replaced by a reset, 0 = none
  unsigned into = 0;                // kInto* bits
  bool halfRoom = false;
};

// Fills c, reusing its buffers' room from case to case.
void decode(const std::uint8_t* data, std::size_t size, Case& c) {
  c.compBefore = 0;
  c.resetAt = 0;
  c.into = 0;
  c.halfRoom = false;
  c.stream.clear();
  c.pieces.clear();
  if (size < kPrefix) return;  // nothing to send: an orderly close at once
  c.compBefore = le32(data);
  c.resetAt = data[4];
  c.into = data[6] >> kIntoShift;
  c.halfRoom = (data[5] & kHalfRoom) != 0;
  const std::size_t tail = data[5] & kTailMask;
  const bool noPadding = (data[5] & kNoPadding) != 0;
  std::size_t at = kPrefix;
  const std::size_t sizesAt = at;
  const std::size_t count = std::min<std::size_t>(data[6] & kPiecesMask, (size - at) / 2);
  at += 2 * count;
  c.stream.assign(data + at, data + size);
  if (c.stream.size() >= 4) {
    const std::int32_t length = le32(c.stream.data());
    const std::size_t whole = static_cast<std::size_t>(length) + kFrameHeader;
    if (length > 0 && length <= kRecvLimit && !noPadding && c.stream.size() < whole) {
      std::size_t i = c.stream.size();
      c.stream.resize(whole);
      for (; i < whole; ++i) c.stream[i] = filler(i);
    }
  }
  for (std::size_t i = 0; i < tail; ++i) c.stream.push_back(filler(i + 7));
  std::size_t left = c.stream.size();
  for (std::size_t k = 0; k < count && left != 0; ++k) {
    const std::uint8_t* p = data + sizesAt + 2 * k;
    std::size_t n = p[0] | static_cast<std::size_t>(p[1]) << 8;
    n = std::min(n == 0 ? 1 : n, left);
    c.pieces.push_back(n);
    left -= n;
  }
  if (left != 0) c.pieces.push_back(left);
}

// What the independent parse says tcpRecv must do with `avail` bytes of the
// stream delivered before the stream ended (orderly or by a reset).
struct Expected {
  bool ok = false;
  bool refused = false;      // the length field is out of range
  std::int32_t length = 0;   // when ok
  std::size_t consumed = 0;  // bytes the receiver takes (refused: 4..7)
};

Expected expect(const Bytes& s, std::size_t avail) {
  Expected e;
  if (avail < 4) {
    e.consumed = avail;
    return e;
  }
  const std::int32_t length = le32(s.data());
  if (length <= 0 || length > kRecvLimit) {
    e.refused = true;
    return e;
  }
  const std::size_t whole = static_cast<std::size_t>(length) + kFrameHeader;
  if (avail >= whole) {
    e.ok = true;
    e.length = length;
    e.consumed = whole;
  } else {
    e.consumed = avail;
  }
  return e;
}

// ----------------------------------------------------------------- sockets --

int g_listener = -1;
int g_port = 0;

int listenOnLoopback() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    harness("loopback listener");
  }
  g_port = ntohs(a.sin_port);
  return s;
}

// Ends a socket with a reset: no TIME_WAIT is left behind, however many
// connections a run makes.
void resetClose(int s) {
  linger l{1, 0};
  (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  (void)close(s);
}

void sendAll(int s, const std::uint8_t* p, std::size_t n) {
  while (n != 0) {
    ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (k <= 0) harness("sender: send");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// True once `sent` bytes in all (the connection's count, not the case's)
// have reached the receiving socket.
bool delivered(int receiver, std::uint64_t sent) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(receiver, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) harness("TCP_INFO");
  return info.tcpi_bytes_received >= sent;
}

// Bytes waiting in the receiving socket.
int queued(int receiver) {
  int n = 0;
  if (ioctl(receiver, SIOCINQ, &n) != 0) harness("SIOCINQ");
  return n;
}

// The sender: a thread kept for the whole run, given one case at a time.
struct Sender {
  std::mutex m;
  std::condition_variable cv;
  const Case* job = nullptr;
  int out = -1;  // sending end
  int in = -1;   // receiving end, only inspected
  bool finished = false;
  bool resetSent = false;
  bool orderlyEnd = false;
  std::size_t sentBeforeEnd = 0;
  std::uint64_t linkSent = 0;  // bytes the connection carried before this case
  std::atomic<bool> receiverDone{false};

  void loop() {
    for (;;) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return job != nullptr; });
      const Case& c = *job;
      lock.unlock();
      run(c);
      lock.lock();
      job = nullptr;
      finished = true;
      cv.notify_all();
    }
  }

  void run(const Case& c) {
    std::size_t at = 0;
    resetSent = false;
    orderlyEnd = false;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (!receiverDone.load(std::memory_order_acquire) && c.resetAt == i + 1) {
        resetClose(out);
        out = -1;
        resetSent = true;
        break;
      }
      sendAll(out, c.stream.data() + at, c.pieces[i]);
      at += c.pieces[i];
      while (!delivered(in, linkSent + at) ||
             (!receiverDone.load(std::memory_order_acquire) && queued(in) != 0)) {
        std::this_thread::yield();
      }
    }
    sentBeforeEnd = at;
    linkSent += at;
    // A stream cut short leaves the receiver waiting for the rest: end it.
    // Otherwise the receiver returns by itself and the connection serves the
    // next case once the bytes it left are read out.
    const Expected e = expect(c.stream, at);
    if (!resetSent && !e.ok && !e.refused) {
      (void)shutdown(out, SHUT_WR);
      orderlyEnd = true;
    }
  }
};

Sender* g_sender = nullptr;
TcpConn* g_rec = nullptr;

void setUp() {
  (void)plat::sockStartup();
  g_listener = listenOnLoopback();
  g_rec = newTcpConn();
  if (!g_rec) harness("newTcpConn");
  g_sender = new Sender;
  std::thread([] { g_sender->loop(); }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setUp(), true);
  (void)ready;
  static Case c;
  decode(data, size, c);

  // One connection serves case after case until a case ends it.
  static int out = -1;
  static int in = -1;
  const bool newLink = out < 0;
  if (newLink) {
    out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(g_port));
    if (out < 0) harness("socket");
    if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Interrupted by libFuzzer's timer signal, the connection goes on
      // being made: wait for it.
      if (errno != EINTR) harness("connect");
      pollfd p{out, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) harness("poll");
      }
      if (getsockopt(out, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = err;
        harness("connect");
      }
    }
    do {
      in = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) harness("accept");
    // Room for a whole frame and more on both sides, so no send waits on
    // the receiver's acknowledgements.
    const int room = 4 * (kFrameHeader + kRecvLimit);
    // Each piece goes out at once, not held back for an acknowledgement of
    // the one before (which the receiver may delay).
    const int one = 1;
    (void)setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(out, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    (void)setsockopt(in, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }

  // The record as a server connection holds it: no watchdog. The part of
  // the frame the stream could fill is poisoned, so that a payload never
  // written cannot pass for the right one.
  TcpConn* rec = g_rec;
  std::memset(rec->frame, 0xA5, std::min<std::size_t>(c.stream.size(), kFrameHeader + kRecvLimit));
  rec->comp = c.compBefore;
  rec->timeout = 0;
  setConnSocket(rec, in);

  Sender& s = *g_sender;
  s.receiverDone.store(false);
  {
    std::lock_guard lock(s.m);
    s.out = out;
    s.in = in;
    if (newLink) s.linkSent = 0;
    s.finished = false;
    s.job = &c;
  }
  s.cv.notify_all();

  // The receive the input chose. A first room too short is one less than
  // the frame's length, or half of it (0 when no length can be read).
  static Bytes dest(kDestOffset + kRecvLimit + kDestOffset);
  std::fill(dest.begin(), dest.end(), kPoison);
  std::uint8_t* const room = dest.data() + kDestOffset;
  const bool outside = (c.into & kIntoOutside) != 0;
  bool keptFirst = false;
  std::int32_t keptLength = 0;
  bool intoRecord = !outside;
  int rc;
  if (!outside) {
    rc = tcpRecv(rec);
  } else {
    bool kept = false;
    std::int32_t n;
    if ((c.into & kIntoShortRoom) != 0) {
      const std::int32_t length = c.stream.size() >= 4 ? le32(c.stream.data()) : 0;
      const std::int32_t shortRoom = length <= 0 ? 0 : c.halfRoom ? length / 2 : length - 1;
      n = tcpRecvInto(rec, room, shortRoom, &kept);
      if (kept) {
        keptFirst = true;
        keptLength = n;
        check(n == length && n > shortRoom, "a kept frame's length is not the frame's");
        check(keptFrame(rec) == n, "the record does not keep the frame it said it kept");
        check(rec->comp == c.compBefore, "comp changed by a receive that kept its frame");
        check(std::all_of(dest.begin(), dest.end(), [](std::uint8_t b) { return b == kPoison; }),
              "a kept frame wrote into the room");
        // A frame still too short for the room: kept again, nothing done.
        bool again = false;
        check(tcpRecvInto(rec, room, shortRoom, &again) == n && again,
              "a kept frame not kept by a receive with the same room");
      }
    } else {
      n = tcpRecvInto(rec, room, kRecvLimit, &kept);
      check(!kept, "a frame kept with room for any");
    }
    if (keptFirst && (c.into & kIntoThenRecord) != 0) {
      intoRecord = true;
      rc = tcpRecv(rec);
    } else if (keptFirst) {
      n = tcpRecvInto(rec, room, kRecvLimit, &kept);
      check(!kept, "a kept frame kept again with room for any");
      rc = n < 0 ? -1 : 0;
    } else {
      rc = n < 0 ? -1 : 0;
      check(n < 0 || n == frameLength(rec), "the length returned is not the frame's");
    }
  }
  s.receiverDone.store(true, std::memory_order_release);
  {
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return s.finished; });
  }

  // What the receiver left in the socket: every byte sent has arrived (the
  // sender saw to it), so what can be read at once is all of it. After a
  // reset nothing is left: it came only once all sent had been taken.
  Bytes left;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(in, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.insert(left.end(), buf, buf + n);
  }
  setConnSocket(rec, plat::kNoSocket);
  if (s.resetSent || s.orderlyEnd) {
    if (s.out >= 0) resetClose(s.out);
    resetClose(in);
    out = -1;
    in = -1;
  }

  const std::size_t sent = s.sentBeforeEnd;
  check(left.size() <= sent, "more bytes left than were sent");
  const std::size_t consumed = sent - left.size();
  check(left.empty() || std::memcmp(left.data(), c.stream.data() + consumed, left.size()) == 0,
        "the bytes left are not the rest of the stream");
  if (s.resetSent) check(left.empty(), "bytes left behind a reset");

  const Expected e = expect(c.stream, sent);
  check(keptFrame(rec) == 0, "a frame stays kept after the receives");
  check(!keptFirst || (e.ok || !e.refused), "a refused length was kept");
  check(!keptFirst || keptLength == le32(c.stream.data()), "kept another length");
  // Nothing outside the room is ever written; a frame received into the
  // record leaves the room alone.
  check(std::all_of(dest.begin(), dest.begin() + kDestOffset,
                    [](std::uint8_t b) { return b == kPoison; }) &&
            std::all_of(dest.end() - kDestOffset, dest.end(),
                        [](std::uint8_t b) { return b == kPoison; }),
        "bytes written outside the room");
  if (intoRecord) {
    check(std::all_of(dest.begin(), dest.end(), [](std::uint8_t b) { return b == kPoison; }),
          "a receive into the record wrote into the room");
  }
  if (e.ok) {
    check(rc == 0, "a frame that arrived whole was not accepted");
    check(frameLength(rec) == e.length, "length field differs from the frame's");
    check(receivedLength(rec) == e.length, "received length differs from the frame's");
    const std::uint8_t* got = intoRecord ? framePayload(rec) : room;
    check(std::memcmp(got, c.stream.data() + kFrameHeader, static_cast<std::size_t>(e.length)) == 0,
          "payload differs from the frame's");
    check(intoRecord || std::all_of(room + e.length, dest.data() + dest.size(),
                                    [](std::uint8_t b) { return b == kPoison; }),
          "bytes written past the payload");
    check(rec->comp == static_cast<std::int8_t>(c.stream[4]), "comp not stored sign-extended");
    check(consumed == e.consumed, "bytes of the next frame were taken");
  } else {
    check(rc == -1, "a frame that did not arrive whole, or was refused, was accepted");
    check(rec->comp == c.compBefore, "comp changed by a failed receive");
    check(receivedLength(rec) == 0 || e.refused == false,
          "a refused length is offered for copying out");
    if (e.refused) {
      check(consumed >= 4 && consumed <= 7, "a refused header took other than 4 to 7 bytes");
    } else {
      check(consumed == e.consumed, "a cut stream was not read to its end");
    }
  }
  return 0;
}
