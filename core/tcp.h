// Framed TCP messaging core: the connection record, the frame, the error log,
// framed send/receive under the watchdog, the listening endpoint and the
// outbound connection. Linked statically into each TCP library, which gives
// it its own copy of the process-wide state below and its own log path.
//
// Threads: one thread at a time per record (the caller keeps to it); the
// watchdog's timer thread and a closing thread may touch a record's socket
// as the comments below say. Every function returns its result (0 or -1
// unless stated) and never throws.
//
// The error log: every failure a function below reports goes to the
// library's log as one line through tcpFail (core/failure.h), which also
// keeps the step, the error and the line for the caller. The message texts are read by
// the people who run the system and by the tools that scan the logs, so they
// are kept byte for byte as they have always been, typos and mixed prefixes
// included ("cpmTcpFunc", "comtcpApi", "tcpcomFunc: "). Some lines name the
// Windows call the failed step stands for even on POSIX ("WSAEventSelect()",
// "CancelIoEx()", "timeSetEvent()", "closesocket()", "WSAStartup()"): the
// line is the same on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/failure.h"
#include "platform/platform.h"

namespace zelk::core {

// ---------------------------------------------------------------- the frame --

// Wire header: payload length (signed 32-bit, the platform's own byte order,
// little-endian on every target), the comp byte, three reserved bytes.
struct TcpFrame {
  std::int32_t length;
  std::uint8_t comp;
  std::uint8_t reserved[3];
};
inline constexpr int kFrameHeader = 8;
static_assert(sizeof(TcpFrame) == kFrameHeader, "the frame header is 8 bytes");
// Where the comp byte sits in the header, and the bytes of the comp value
// that go out (the rest of comp stays in the record).
inline constexpr int kFrameCompOffset = offsetof(TcpFrame, comp);
inline constexpr std::int32_t kCompWireMask = 0xFF;
// The bytes of the length field, the first a receive asks for.
inline constexpr int kFrameLengthBytes = sizeof(TcpFrame::length);

inline constexpr int kRecvLimit = 65544;  // largest payload a full record takes
inline constexpr int kSendLimit = 65536;  // largest payload the exports send
inline constexpr int kHostNameMax = 64;   // bytes of name; buffers hold 65

// ------------------------------------------------------- the connection record --

// One zero-filled block. A full record (newTcpConn) is followed in the same
// block by its frame buffer: 8 header bytes and kRecvLimit payload bytes. A
// listening record (tcpSvInit) has room for the header only and frame null.
struct TcpConn {
  plat::Socket socket;     // 0 = never had one, -1 = none (isSocket); written
                           // by the watchdog too: access through connSocket()
  std::int32_t port;       // as the caller gave it; kPortMask bits are bound
  std::int32_t comp;       // low 8 bits go out; a receive stores the byte signed
  std::int32_t timeout;    // watchdog limit in ms, 0 = none
  std::int32_t recvLimit;  // 65544 in a full record, 0 in a listening one
  std::uint32_t address;   // peer IPv4, network order
  char hostName[kHostNameMax + 1];
  plat::SockAddrIn addrBlock;
  std::uint8_t* frame;  // this record's frame buffer, null in a listening one

  // Watchdog bookkeeping, guarded by the watchdog lock. (Each operation's
  // deadline, timer and token are the operation's own: TcpWatch.)
  std::uint32_t closes;        // closes and ends so far (core/watchdog.cpp):
                               // an operation that began before one stops
  plat::Socket abortedSocket;  // taken out of the record and interrupted (by
                               // the watchdog or a close) while a call may
                               // still use it; closed by the last such call.
                               // Written under the watchdog lock, read
                               // through atomic_ref.
  std::int32_t socketUsers;    // calls inside that may use the socket's
                               // number (SocketUse, core/watchdog.h)
  std::int32_t closeUnwoken;   // 1: a close parked the socket but could not
                               // wake the call inside; the call's watchdog
                               // tries again at its next firing

  // What the server's wait for data (tcpSelect) received for the next
  // receive: the first header bytes and the failure it met, which tcpRecv
  // takes over as if its own calls had met them. Owner thread only.
  std::uint8_t headBytes[kFrameLengthBytes];
  std::int32_t headTaken;  // bytes in headBytes, 0..kFrameLengthBytes
  std::int32_t headError;  // receive failure to report, 0 = none
  // What a readiness set gathered of the frame before a receive (tcpGather):
  // bytes at the start of the frame buffer, which tcpRecv takes over like
  // headBytes; a failure gathering met waits in headError. Owner thread only.
  std::int32_t gathered;
  // 1: closing the record's socket writes no line when it has none (a
  // failed accept that a serve loop drops while stopping). Owner only.
  std::int32_t quietClose;

  // A frame kept for the next receive (tcpRecvInto): the payload length of
  // a frame whose length bytes were taken and nothing after them, because
  // it was longer than the room the caller gave; 0 = none. Read and written
  // atomically (keptFrame, dropKeptFrame): a close may clear it.
  std::int32_t keptLength;

  // The record's last failure (core/failure.h): written by tcpFail on the
  // record's thread or the watchdog's, under the failure lock.
  FailureNote failure;
};

// Frame accessors: the header is read and written through memcpy, so the
// buffer needs no particular alignment. frameLength returns the header's
// length field as it stands, setFrameLength writes it; framePayload is where
// the payload starts. Only on a full record; never block, never log; the
// record's thread.
[[nodiscard]] std::int32_t frameLength(const TcpConn* rec);
void setFrameLength(TcpConn* rec, std::int32_t length);
[[nodiscard]] inline std::uint8_t* framePayload(TcpConn* rec) { return rec->frame + kFrameHeader; }
// The payload length of the frame just received, held to the record's room
// (1..recvLimit, else 0): what a copy out of the frame may take, even when a
// caller broke the one-thread-per-record rule and the header changed since.
[[nodiscard]] std::int32_t receivedLength(const TcpConn* rec);

// keptFrame: the payload length of the frame the record keeps for its next
// receive, 0 when none. dropKeptFrame forgets it (a close: the frame was the
// old connection's). Atomic; never block, never log; any thread.
[[nodiscard]] std::int32_t keptFrame(const TcpConn* rec);
void dropKeptFrame(TcpConn* rec);

// isSocket: whether s, read from a record, is a socket: neither -1 ("none")
// nor 0 (a zero-filled record that never had one; descriptor 0 is the
// process's standard input and must never reach the system). Pure.
[[nodiscard]] constexpr bool isSocket(plat::Socket s) { return s != 0 && s != plat::kNoSocket; }

// connSocket: the record's socket as the watchdog or a close may have
// changed it (an atomic load). setConnSocket stores one; whoever takes a
// socket out of a record that another thread may be using does it under the
// watchdog lock (core/watchdog.h). Never block, never log; any thread.
[[nodiscard]] plat::Socket connSocket(const TcpConn* rec);
void setConnSocket(TcpConn* rec, plat::Socket s);

// The bits of a record's port that reach the system.
inline constexpr std::int32_t kPortMask = 0xFFFF;

// ------------------------------------------------------ process-wide state --

// The closing flag: set by releaseTcp and the exports that end a record or
// a listener, never cleared. While it is set a failed accept is not logged
// (it is most likely the release's own doing). Atomic; never block; any
// thread.
[[nodiscard]] int closingFlag();
void setClosingFlag();

// ---------------------------------------------------------------- error log --

// The library's log path, a constant of each library ("./svrError.log" ...).
extern const char* const kErrorLogPath;

// writeLog: appends one line "YYYYMMDDhhmmssmmm:message(number)" to the file
// at path (opened and closed for each line), stamped with the local time; a
// line longer than 4095 bytes is cut, keeping its line end. Lines from
// several threads never interleave (the log lock, taken last of all, see
// core/watchdog.h). From its first line on it holds one descriptor in
// reserve, which it gives back for an open that fails with EMFILE/ENFILE
// and takes again after the line (plat::fileReserveTake). Returns fclose's
// result, 0 when the file cannot be opened (the line is then lost,
// silently). Blocks on the file system. Any thread.
int writeLog(const char* path, const char* message, int number);
// formatLogLine: the line writeLog writes, stamped now, its line end
// included; returns its length. Never blocks; any thread.
inline constexpr std::size_t kLogLineRoom = 4096;  // a line, its end included
std::size_t formatLogLine(char (&line)[kLogLineRoom], const char* message, int number);
// tcpError: writeLog to the library's kErrorLogPath, result ignored.
void tcpError(const char* message, int number);
// holdLogReserve: has the log hold its reserve descriptor (writeLog takes it
// with its first line) from now on, so that even a first line written once
// the process has run out of descriptors gets through. Takes the log lock;
// any thread.
void holdLogReserve();
// tcpLogReserve: the descriptor reserve (core/logfile.h) every line of the
// library's log is written with. Never blocks; any thread.
struct LogReserve;
[[nodiscard]] const LogReserve* tcpLogReserve();

// Test seam: the clock the log stamps lines with (null restores the system's).
// Any thread.
using LocalTimeFn = void (*)(plat::LocalTime*);
void setLogClock(LocalTimeFn fn);

// ------------------------------------------------------ records and sockets --

// newTcpConn: a full, zero-filled record (socket 0, frame room for
// kRecvLimit bytes). Empties the host cache first (see HostCache). Returns
// null when out of memory; logs nothing. Blocks only on the host cache lock.
// Any thread.
[[nodiscard]] TcpConn* newTcpConn();
// tcpSvInit: a zero-filled listening record (header room only, frame null).
// Null when out of memory; logs nothing. Any thread.
[[nodiscard]] TcpConn* tcpSvInit();
// releaseTcp: sets the closing flag, closes the record's socket (tcpClose)
// and any socket still parked in it, and frees the record. Null is allowed.
// Returns 0. Called once no other call uses the record; blocks at most for
// the close's linger; logs as tcpClose does.
int releaseTcp(TcpConn* rec);
// The linger a closed socket gets: up to 3 s for queued data to go out.
inline constexpr int kCloseLingerSec = 3;
// tcpClose: closes s with a linger of kCloseLingerSec seconds, so data still
// queued goes out first; a socket that is none (-1) or never was (0) is left
// alone. Returns 0, or -1 after logging "tcpcomFunc: tcpClose.closesocket()
// failed" with the socket error. Blocks at most for the linger. The
// socket's owner only.
int tcpClose(plat::Socket s);
// freeTcpConn: frees the record and nothing else: its socket stays open and
// the closing flag untouched. Null is allowed. Any thread that owns it.
void freeTcpConn(TcpConn* rec);

// ------------------------------------------------ framed send and receive --

// tcpSend: sends the record's frame, header and frameLength() payload bytes,
// with the low 8 bits of comp in the header's comp byte, under the watchdog
// (setTimer/killTimer around it). Returns 0, or -1 after logging
// "comTcpFunc:tcpSend() failed": with kErrMsgSize when the length is below 0
// or above recvLimit (nothing sent), else with the socket error of the send
// that failed (also when the watchdog or a close ended it). Blocks until the
// whole frame is taken. The record's thread.
[[nodiscard]] int tcpSend(TcpConn* rec);
// tcpSendFrom: tcpSend of a frame whose length payload bytes lie at
// payload, which may be outside the record: the header (length and comp
// written into the record's frame buffer as tcpSend does) and the payload go
// out together in gathering sends (plat::sockSendPair), so the payload is
// never copied. Results, refusals and log lines as tcpSend's (a length above
// recvLimit is refused). payload equal to framePayload(rec) is tcpSend. The
// record's thread.
[[nodiscard]] int tcpSendFrom(TcpConn* rec, const std::uint8_t* payload, std::int32_t length);
// tcpRecv: receives one frame into the record's frame buffer under the
// watchdog: the 4-byte length first (never more, so nothing of the next
// frame is taken), then the rest. On success stores the comp byte, read as
// signed, in comp, and returns 0. Returns -1 after logging one of
// "comTcpFunc:tcpRecv() failed to recv length" (socket error, 0 when the
// peer closed), "cpmTcpFunc:tcpRecv() invalid recvlen" (the length, when it
// is not 1..recvLimit) or "comTcpFunc:tcpRecv() failed to recv data". The
// header's length is 0 until a length arrives. A frame the record keeps
// (tcpRecvInto) is received as if its length had just arrived. Blocks until
// the frame is whole. The record's thread.
[[nodiscard]] int tcpRecv(TcpConn* rec);
// tcpRecvInto: tcpRecv with the payload going to dest, which has room for
// room bytes (dest may be framePayload(rec); else the rest of the header
// still goes to the record's frame buffer, and each call takes header and
// payload together, plat::sockRecvPair). Returns the payload length,
// 1..recvLimit, with *kept false on success (comp stored as tcpRecv does).
// A frame longer than room is kept: its length bytes are taken and nothing
// after them; it returns the frame's length with *kept true, comp and
// dest untouched, and the record keeps the frame (keptFrame) for its next
// receive of either kind, which continues with it. A kept frame that still
// does not fit returns at once, with no system call. Returns -1 on failure,
// logged as tcpRecv's. The record's thread.
[[nodiscard]] std::int32_t tcpRecvInto(TcpConn* rec, std::uint8_t* dest, std::int32_t room,
                                       bool* kept);
// One guarded operation's watchdog, on that operation's stack from setTimer
// to killTimer: its deadline, its timer and the token that names it to the
// timer's firings. It belongs to the operation, not the record: an operation
// that begins on the record while an earlier one is still inside (a close
// and a new connection from another thread) neither stops the earlier one's
// timer nor leaves one running, and a late firing of the earlier one never
// aborts the new connection's socket.
struct TcpWatch {
  TcpConn* rec;             // the guarded record
  std::int32_t timeout;     // the record's limit when armed, ms; 0 = none
  std::uint32_t startTick;  // tick count when armed
  unsigned timerId;         // armed timer, 0 = none; the operation's thread
  std::uint32_t closes;     // the record's closes when armed
  // Guarded by the watchdog lock:
  std::uint32_t token;    // names this watch to its timer, 0 = none
  plat::Socket aborting;  // aborted by a firing that could not wake it yet
  bool firing;            // a firing is using the record (killTimer waits)
};
// setTimer arms the operation's watchdog with the record's limit (nothing
// for a limit of 0; the watch is filled either way), killTimer disarms it
// and returns once no firing of it is still using the record; both on the
// thread of the guarded operation, which is inside a SocketUse; neither
// blocks beyond the watchdog lock, a firing on its way out and the
// platform's timer calls, which are made outside the lock. setTimer logs
// when no timer could be made; the operation then runs unguarded. Both
// return 0.
int setTimer(TcpConn* rec, TcpWatch* watch) noexcept;
int killTimer(TcpConn* rec, TcpWatch* watch) noexcept;
// The watchdog's timer callback (platform timer thread). A firing before the
// operation's time is up logs "comTcpFunc:timeExit() rem-time" with the
// milliseconds left (negative) and does nothing else; one after it takes the
// socket out of the record, logs "comTcpFunc:timeExit() time-out process"
// with the socket's number and wakes the blocked call (sockInterrupt; a
// refusal logs "comTcpFunc:timeExit() CancelIoEx() failed"). When no way of
// waking it worked, the timer stays armed and the next firing tries again.
// A record closed since the operation began is left alone. Never throws;
// logs after releasing the watchdog lock.
void PLAT_TIMERCALL timeExit(unsigned id, unsigned msg, std::uintptr_t user, std::uintptr_t dw1,
                             std::uintptr_t dw2) noexcept;

// ------------------------------------------------------ listening endpoint --

// Binding a listener: 3 attempts, 2 s apart; then a backlog of 20.
inline constexpr int kBindAttempts = 3;
inline constexpr std::uint32_t kBindPauseMs = 2000;
inline constexpr int kListenBacklog = 20;
// The backlog of a listener made for serving many clients (jnSvInitAt): a
// burst of connections waits in the system's queue instead of being
// dropped and retried by the clients' systems seconds later. The system
// may hold it lower (SOMAXCONN).
inline constexpr int kWideListenBacklog = 1024;
// initSvTcp: a listening record bound to port (low 16 bits; 0: a free port
// the system picks, plat::sockLocalPort tells which) on the local address
// addrNet (network order; 0, the default: every local address) and
// listening with backlog (default kListenBacklog). Binding is tried up to
// kBindAttempts times,
// kBindPauseMs apart, so a port just given up by another process can be
// taken over. Returns null after logging one of "comTcpApi:initSvTcp()
// tcpSvInit() failed", "comtcpApi:initSvTcp() socket() failed",
// "comTcpApi:initSvTcp() bind() failed,portno(<port>)" (the last bind's
// error) or "comTcpApi:initSvTcp() listen() failed". Blocks while it pauses
// between binds. Any thread.
[[nodiscard]] TcpConn* initSvTcp(std::int32_t port, std::uint32_t addrNet = 0,
                                 int backlog = kListenBacklog);
// After an accept that failed for want of descriptors or buffers
// (plat::isOutOfResources), acceptTcp pauses kAcceptBackoffMs before it
// returns, and logs such a failure at most once per kAcceptExhaustedLogMs
// (a failure of another kind than the last one logged at once).
inline constexpr std::uint32_t kAcceptBackoffMs = 100;
inline constexpr std::uint32_t kAcceptExhaustedLogMs = 1000;
// acceptTcp: blocks until a client connects and returns its socket, or -1
// after logging "comTcpApi:acceptTcp() accept() failed" with the socket
// error; not logged when the closing flag is set and the listener has been
// ended (interruptConn: the failure is of the release's doing), and a
// failure for want of resources is logged at a bounded rate and followed by
// a pause (above). The failure is kept for the calling thread
// (core/failure.h) whether or not its line is written. The listener's
// record is never written. The listener's thread; interruptConn or a
// release from another thread ends the wait.
[[nodiscard]] plat::Socket acceptTcp(TcpConn* listener);
// tcpSelect: blocks without a time limit until the connection has data to
// read or the peer closed it; the socket is left in blocking mode. It may
// receive the first header bytes itself (or meet the receive's failure),
// which the next tcpRecv takes over as its own; a wait with those still
// pending, or with a frame the record keeps (tcpRecvInto), returns 0 at
// once. Returns 0, or -1 after logging
// "comTcpFunc:tcpSelect() WSAEventSelect() failed" (the socket could not be
// registered) or "comTcpFunc:tcpSelect() WSAWaitForMultipleEvents() failed"
// (the wait ended otherwise, also by interruptConn; nothing taken). The
// record's thread.
[[nodiscard]] int tcpSelect(TcpConn* conn);
// What one tcpGather call left: the frame is still incomplete (more to
// come), whole (or its length invalid: the receive says so), or the
// connection ended or failed (the receive reports how).
enum class Gathered { kMore, kWhole, kEnded };
// tcpGather: ONE receive of what the socket holds of the frame the record
// is assembling, into its frame buffer: the header's length first, then the
// rest of the frame, never a byte of the next one. Called only once a
// readiness wait reported the socket, so the receive never blocks. A failure
// (or the peer's close) is kept for the next receive (headError), which
// reports it as its own; nothing is logged here. *took (when given) is the
// bytes this call received. Headers a tcpSelect took are taken over first.
// The record's thread (the one the readiness set hands it to).
[[nodiscard]] Gathered tcpGather(TcpConn* conn, int* took = nullptr);
// tcpGatheredWhole: whether the record already holds all the next receive
// reports, so that no byte need come first: a gathered frame that is whole
// (or whose length the receive refuses), or a failure gathering met. A
// frame left gathered by a receive with too little room is one. Never
// blocks; the record's thread.
[[nodiscard]] bool tcpGatheredWhole(const TcpConn* conn);
// closeSvTcp: half-closes the sending direction, closes the socket
// (tcpClose) and leaves the record with -1. A failed half-close is logged as
// "comTcpApi:closeSvTcp() shutdown() failed", except when the socket was not
// connected. A record with quietClose set and no socket is left as it is,
// without a line. Null is allowed. Returns 0. Blocks at most for the linger.
// The record's owner, when no other call uses the socket.
int closeSvTcp(TcpConn* conn);
// Wakes any call blocked on the record's socket (an accept on a listener, a
// select, send or receive on a connection) without releasing the socket, for
// a record that is being ended while another thread is inside a call with it.
// It also marks the record ended for good: a connect under way stops and
// none is made on it again (tcpConnect). Any thread; never blocks beyond the
// watchdog lock. Logs "comTcpFunc:interruptConn() CancelIoEx() failed" when
// the system refused the usual way (the call is woken all the same).
void interruptConn(TcpConn* rec);

// ------------------------------------------------------ outbound connection --

// getAddr: stores name (at most kHostNameMax bytes) as the record's host name
// and its IPv4 address as the record's address: from the host cache, else
// from the resolver, after which the cache keeps it. Returns 0; -1 for an
// empty name (nothing logged) or after logging "comTcpApi:getAddr() invalid
// host name(<name>)" with the resolver's error. Blocks in the resolver,
// outside the host cache lock. The record's thread.
[[nodiscard]] int getAddr(TcpConn* rec, const char* name);
// connectTcp: sets the record's port and its watchdog limit,
// connectTimeoutMs(seconds), and connects (tcpConnect).
[[nodiscard]] int connectTcp(TcpConn* rec, std::int32_t port, std::int32_t seconds);
// Connecting: 7 attempts, with kConnectPauseMs after each failed one.
inline constexpr int kConnectAttempts = 7;
inline constexpr std::uint32_t kConnectPauseMs = 1000;
// tcpConnect: connects to the record's address and port, up to
// kConnectAttempts attempts with a pause (kConnectPauseMs, setConnectPauseMs)
// after each failed one, the last one included, all under one watchdog; or,
// given a ConnectPlan, its attempts with its pause between them (none after
// the last; a parked socket, below, is then waited for up to the longer of
// its pause and kConnectPauseMs). Each failed attempt logs
// "comTcpFunc:tcpConnect(<socket>) retry" with its error (a failed socket()
// first logs "comTcpFunc:tcpConnect() socket() failed"); when none
// succeeded, "comTcpFunc:tcpConnect(<host>, <port>) failed" with -1. Returns
// 0, the record then holding the socket, or -1. Blocks for the attempts and
// pauses; the watchdog cuts a blocked attempt short. A close (closeClTcp) or
// an end (interruptConn) from another thread stops it at once: no socket is
// made or stored after it, the pause ends, and it returns -1; a record that
// was ended is never connected again. A new connection keeps no frame of an
// earlier one (dropKeptFrame). A socket a close parked for a call
// still on its way out is waited for up to one pause first; if it is still
// there, the connect fails without an attempt. The record's thread.
[[nodiscard]] int tcpConnect(TcpConn* rec);
// A connection's own attempts (>= 1) and pause (ms) in place of the
// process-wide ones.
struct ConnectPlan {
  int attempts;
  std::uint32_t pauseMs;
};
[[nodiscard]] int tcpConnect(TcpConn* rec, const ConnectPlan& plan);
// connectTcpWith: sets the record's port and its watchdog limit, limitMs
// as it is (> 0: no minimum, no default), and connects with the plan's
// attempts and pauses (tcpConnect). The caller checks the ranges.
[[nodiscard]] int connectTcpWith(TcpConn* rec, std::int32_t port, std::int32_t limitMs,
                                 const ConnectPlan& plan);
// Half-closes and closes the record's socket and leaves the record with -1;
// a frame the record kept is dropped with it. The socket leaves the record
// under the watchdog lock; if another call may still be using it, that call
// is woken at once and the last one out closes the number (never freed
// while in use). A connect under way on the record stops (tcpConnect). Any
// thread; blocks at most for the close's linger. Logs as tcpClose does.
int closeClTcp(TcpConn* rec);
// A connection's watchdog limit: below 30 s, 180 s instead.
inline constexpr std::int32_t kConnectMinimumMs = 30000;
inline constexpr std::int32_t kConnectDefaultMs = 180000;
// connectTimeoutMs: the watchdog limit of a connection made with a limit of
// `seconds`: seconds * 1000 (32-bit, wrapping), or kConnectDefaultMs when
// that is below kConnectMinimumMs (a negative or wrapped value too). Pure.
[[nodiscard]] std::int32_t connectTimeoutMs(std::int32_t seconds);

// Test seams: the resolver getAddr calls (null restores the system's) and the
// pause between connection attempts. Any thread; take effect from the next
// call that resolves or pauses.
using ResolveFn = int (*)(const char* name, std::uint32_t* addrNet);
void setResolver(ResolveFn fn);
void setConnectPauseMs(std::uint32_t ms);

}  // namespace zelk::core
