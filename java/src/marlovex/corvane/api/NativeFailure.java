package marlovex.corvane.api;

import java.nio.charset.StandardCharsets;
import marlovex.corvane.NativeText;
import marlovex.corvane.zelkExec;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;

/**
 * A failure as a native library kept it for the call that met it: the step that failed, the
 * system's error number behind it and the log line it wrote. Read from the record the call used
 * (or the calling thread, for calls without one) right after the call, on the same thread, so it
 * is that call's own and never another's.
 *
 * <p>Thread-safety: immutable.
 *
 * @param library the library that kept it, which also decodes its error numbers
 * @param step the library's step code; {@link #NONE} when nothing was kept
 * @param error the system's error number; 0 when no error lies behind the failure
 * @param line the log line as written, without its line end; null when none
 */
record NativeFailure(Library library, int step, int error, String line) {
  /** No failure kept: the call was refused before anything was tried. */
  static final int NONE = 0;

  // The TCP libraries' steps (one per message of their logs).
  static final int SEND = 2;
  static final int RECV_LENGTH = 3;
  static final int RECV_LENGTH_INVALID = 4;
  static final int RECV_DATA = 5;
  static final int TIME_OUT = 8;
  static final int LISTEN_RECORD = 9;
  static final int LISTEN_SOCKET = 10;
  static final int BIND = 11;
  static final int LISTEN = 12;
  static final int ACCEPT = 13;
  static final int SELECT_REGISTER = 14;
  static final int SELECT_WAIT = 15;
  static final int RESOLVE = 17;
  static final int CONNECT_SOCKET = 18;
  static final int CONNECT_RETRY = 19;
  static final int CONNECT_FAILED = 20;
  static final int SV_STARTUP = 21;
  static final int CL_STARTUP = 22;
  static final int BIND_ADDRESS = 39;
  // The process library's steps.
  static final int PROCESS_START = 1;
  static final int PROCESS_KILL = 2;

  /** The three libraries' last-failure exports. */
  enum Library {
    SERVER {
      @Override
      long packed(int handle) {
        return zelkTcpSvr.jnSvLastFailure(handle);
      }

      @Override
      byte[] line(int handle) {
        return zelkTcpSvr.jnSvFailureLine(handle);
      }

      @Override
      byte[] text(int error) {
        return zelkTcpSvr.jnSvErrorText(error);
      }
    },
    CLIENT {
      @Override
      long packed(int handle) {
        return zelkTcpCli.jnClLastFailure(handle);
      }

      @Override
      byte[] line(int handle) {
        return zelkTcpCli.jnClFailureLine(handle);
      }

      @Override
      byte[] text(int error) {
        return zelkTcpCli.jnClErrorText(error);
      }
    },
    PROCESS {
      @Override
      long packed(int handle) {
        return zelkExec.jnLastFailure();
      }

      @Override
      byte[] line(int handle) {
        return zelkExec.jnFailureLine();
      }

      @Override
      byte[] text(int error) {
        return zelkExec.jnErrorText(error);
      }
    };

    abstract long packed(int handle);

    abstract byte[] line(int handle);

    abstract byte[] text(int error);

    /**
     * The failure kept for {@code handle} (0: the calling thread's last call that kept it in no
     * record; the process library's is always the thread's).
     */
    NativeFailure last(int handle) {
      long p = packed(handle);
      byte[] l = line(handle);
      // Latin-1: one char per byte, so the line is the bytes written, whatever they are.
      return new NativeFailure(this, (int) (p >>> 32), (int) p,
          l == null ? null : new String(l, StandardCharsets.ISO_8859_1));
    }
  }

  boolean is(int s) {
    return step == s;
  }

  /** The system's text for the error and its number, e.g. "Connection refused (error 111)". */
  String decoded() {
    byte[] t = library.text(error);
    String text = t == null ? "error " + error : new String(t, NativeText.charset());
    return text.equals("error " + error) ? text : text + " (error " + error + ")";
  }

  /** ": " and the decoded error, or nothing when no error lies behind the failure. */
  String reason() {
    return error == 0 ? "" : ": " + decoded();
  }
}
