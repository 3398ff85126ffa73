package marlovex.corvane.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * zelk load at --rate against a peer whose pace the test sets: the sending is judged against its
 * schedule as it goes, not only by the count at the end, and the progress line tells how far the
 * run has come.
 */
class LoadScheduleTest {
  /**
   * An echo peer on loopback, a thread per connection, that holds back its answer to one frame
   * (the stallAt-th of the whole peer, 0 for none) for stall milliseconds: a server that stops
   * for a moment, then answers at once again.
   */
  static final class SlowPeer implements AutoCloseable {
    final ServerSocket listener = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
    final AtomicInteger frames = new AtomicInteger();

    SlowPeer(int stallAt, long stall) throws IOException {
      Thread acceptor =
          new Thread(
              () -> {
                try {
                  while (true) {
                    Socket c = listener.accept();
                    Thread t = new Thread(() -> echo(c, stallAt, stall));
                    t.setDaemon(true);
                    t.start();
                  }
                } catch (IOException closed) {
                  // the test is over
                }
              });
      acceptor.setDaemon(true);
      acceptor.start();
    }

    private void echo(Socket c, int stallAt, long stall) {
      try (c) {
        DataInputStream in = new DataInputStream(c.getInputStream());
        OutputStream out = c.getOutputStream();
        byte[] header = new byte[8];
        while (true) {
          in.readFully(header);
          int length = ByteBuffer.wrap(header).order(ByteOrder.LITTLE_ENDIAN).getInt();
          byte[] frame = new byte[8 + length];
          System.arraycopy(header, 0, frame, 0, 8);
          in.readFully(frame, 8, length);
          if (frames.incrementAndGet() == stallAt) Thread.sleep(stall);
          out.write(frame);
          out.flush();
        }
      } catch (IOException | InterruptedException ended) {
        // the client went away
      }
    }

    String port() {
      return Integer.toString(listener.getLocalPort());
    }

    @Override
    public void close() throws IOException {
      listener.close();
    }
  }

  @Test
  void aStallBehindTheScheduleFailsTheRunEvenWhenItCatchesUp() throws Exception {
    Path dir = ToolTest.workDir("load-behind");
    // 100 messages a second; the peer holds its 50th answer back for 2 s, then answers the
    // messages that fell due meanwhile at once: by the end the count is all there, but for
    // well over a second the sending was far behind the schedule.
    try (SlowPeer peer = new SlowPeer(50, 2000)) {
      ToolTest.Run r =
          ToolTest.zelk(dir, "load", "--host", "127.0.0.1", "--port", peer.port(), "--rate",
              "100", "--duration", "4s", "--json");
      assertEquals(1, r.status(), r.all());
      assertTrue(
          r.err().contains("the sending has been more than 100ms behind the schedule for over"
              + " 1s (since "),
          r.err());
      assertTrue(
          Pattern.compile("zelk load: \\d+ s: .*, \\d+\\.\\d s behind the schedule")
              .matcher(r.err()).find(),
          r.err());
      String notReached =
          r.err().lines().filter(l -> l.contains("the rate asked was not reached")).findFirst()
              .orElse("");
      assertTrue(notReached.contains("more --connections than 1 may keep the rate"), r.err());
      Map<String, Object> report = ToolTest.MiniJson.object(r.out().strip());
      assertEquals(false, report.get("rate_reached"), r.out());
      assertTrue((Double) report.get("behind_longest_s") > 1, r.out());
      assertTrue((Double) report.get("late_max_ms") > 1000, r.out());
      @SuppressWarnings("unchecked")
      Map<String, Object> errors = (Map<String, Object>) report.get("errors");
      assertEquals(0.0, errors.get("total"), r.out()); // every answer came, and right
    }
  }

  @Test
  void progressCountsTowardsTheCountWithTheTimeLeft() throws Exception {
    Path dir = ToolTest.workDir("load-progress");
    try (SlowPeer peer = new SlowPeer(0, 0)) {
      // 400 messages at 200 a second: two seconds, so at least one progress line.
      ToolTest.Run r =
          ToolTest.zelk(dir, "load", "--host", "127.0.0.1", "--port", peer.port(), "--count",
              "400", "--rate", "200", "--connections", "2");
      assertTrue(
          Pattern.compile(
                  "zelk load: \\d+ s: \\d+ of 400 answers, \\d+/s overall, \\d+ in the last second,"
                      + " 0 errors, about \\d+ s left")
              .matcher(r.err()).find(),
          r.err());
      assertTrue(r.out().contains("400 sent, 400 answered and verified"), r.out());
    }
  }
}
