package marlovex.corvane.api;

import java.util.List;

/** Turns a failed send or receive into the exception that says why, from the log lines it left. */
final class Failures {
  // The libraries' log texts that tell the failures apart.
  static final String TIME_OUT = "timeExit() time-out process";
  static final String INVALID_LENGTH = "tcpRecv() invalid recvlen";
  static final String RECV_FAILED = "tcpRecv() failed to recv";
  static final String SEND_FAILED = "tcpSend() failed";

  private Failures() {}

  static ZelkException transfer(String what, List<String> lines, boolean closed) {
    if (closed) return new ClosedException(what + ": closed", null);
    String l = ErrorLog.find(lines, TIME_OUT);
    if (l != null) return new TimeLimitException(what + ": the time limit passed", l);
    l = ErrorLog.find(lines, INVALID_LENGTH);
    if (l != null) return new InvalidFrameException(what + ": the peer sent an invalid frame length", l);
    l = ErrorLog.find(lines, RECV_FAILED);
    if (l == null) l = ErrorLog.find(lines, SEND_FAILED);
    if (l != null) return new PeerClosedException(what + ": the connection was closed or failed", l);
    return new ZelkException(what + " failed", ErrorLog.last(lines));
  }
}
