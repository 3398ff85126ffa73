package marlovex.corvane.api;

import java.io.EOFException;
import java.io.IOException;
import java.net.BindException;
import java.net.ConnectException;
import java.net.ProtocolException;
import java.net.SocketException;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;

/**
 * Turns the failure a library kept for a call into the exception that says why: the type by the
 * step that failed, the {@code java.net} exception a Java developer expects as its cause, a message
 * in plain words with the system's text for the error, and the log line the call wrote.
 */
final class Failures {
  private Failures() {}

  /** A send, receive or wait for data that failed on a connection or client. */
  static ZelkException transfer(String what, NativeFailure f, boolean closed) {
    String line = f.line();
    if (closed) {
      return new ClosedException(what + ": closed", line, null);
    }
    switch (f.step()) {
      case NativeFailure.TIME_OUT:
        return new TimeLimitException(what + ": the time limit passed and the library aborted it",
            line, new SocketTimeoutException(what + " timed out"));
      case NativeFailure.RECV_LENGTH_INVALID:
        return new InvalidFrameException(what + ": the peer sent an invalid frame length", line,
            new ProtocolException("invalid frame length"));
      case NativeFailure.RECV_LENGTH:
      case NativeFailure.RECV_DATA:
      case NativeFailure.SEND:
        if (f.error() == 0) {
          return new PeerClosedException(what + ": the peer closed the connection", line,
              new EOFException("the peer closed the connection"));
        }
        return new PeerClosedException(what + ": the connection failed" + f.reason(), line,
            new SocketException(f.decoded()));
      case NativeFailure.NONE:
        return new ZelkException(what + " failed", null);
      default:
        return new ZelkException(what + " failed" + f.reason(), line, socketCause(f));
    }
  }

  /** A listener that could not be made on {@code port} (at {@code address}, null: every one). */
  static ListenException listen(int port, String address, NativeFailure f) {
    String what = "could not listen on port " + port;
    if (address != null && !address.isEmpty()) what += " at " + address;
    if (f.is(NativeFailure.BIND_ADDRESS)) {
      return new ListenException(what + ": not a numeric IPv4 address", f.line());
    }
    if (f.is(NativeFailure.BIND)) {
      return new ListenException(what + ": the port could not be bound" + f.reason(), f.line(),
          new BindException(f.decoded()));
    }
    return new ListenException(what + f.reason(), f.line(), socketCause(f));
  }

  /** A failed accept: the connection the library returned has no socket. */
  static ZelkException accept(NativeFailure f) {
    return new ZelkException("accept failed" + f.reason(), f.line(), socketCause(f));
  }

  /** A client record that could not be made. */
  static ZelkException clientRecord(NativeFailure f) {
    return new ZelkException("connect: no client record could be made" + f.reason(), f.line(),
        socketCause(f));
  }

  /** A host name that did not resolve. */
  static HostNotFoundException resolve(String host, NativeFailure f) {
    if (f.is(NativeFailure.NONE)) {
      return new HostNotFoundException("connect: host " + host + " refused by the library", null);
    }
    return new HostNotFoundException("connect: host " + host + " not found" + f.reason(), f.line(),
        new UnknownHostException(host + f.reason()));
  }

  /** A connect that made no connection. */
  static ZelkException connect(String host, int port, NativeFailure f) {
    String where = host + ":" + port;
    if (f.is(NativeFailure.TIME_OUT)) {
      return new TimeLimitException("connect: " + where + ": the time limit passed", f.line(),
          new SocketTimeoutException("connect timed out"));
    }
    if (f.is(NativeFailure.NONE)) return new ConnectFailedException("connect: " + where + " failed", null);
    IOException cause = f.is(NativeFailure.CONNECT_SOCKET)
        ? new SocketException(f.decoded())
        : new ConnectException(where + f.reason());
    return new ConnectFailedException("connect: " + where + ": every attempt failed" + f.reason(),
        f.line(), cause);
  }

  /** A program that could not be started. */
  static ProcessStartException start(String commandLine, String directory, NativeFailure f) {
    String what = "could not start: " + commandLine + " in " + directory;
    if (f.is(NativeFailure.NONE)) return new ProcessStartException(what, null);
    return new ProcessStartException(what + f.reason(), f.line(), new IOException(f.decoded()));
  }

  private static SocketException socketCause(NativeFailure f) {
    return f.is(NativeFailure.NONE) ? null : new SocketException(f.decoded());
  }
}
