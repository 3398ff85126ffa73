package marlovex.corvane.api;

import static marlovex.corvane.api.TcpApiTest.WAKE_SECONDS;
import static marlovex.corvane.api.TcpApiTest.ascii;
import static marlovex.corvane.api.TcpApiTest.blockedThenClosed;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.IntFunction;
import marlovex.corvane.api.TcpApiTest.Served;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Receives into and sends from the caller's memory through the API, in a real JVM with JNI
 * checks: every kind of memory each way, the comp answered without a call, a frame too long for
 * the room kept, and the argument checks made before anything reaches the library.
 */
class CallerMemoryTest {
  static byte[] pattern(int n, int seed) {
    byte[] b = new byte[n];
    for (int i = 0; i < n; i++) b[i] = (byte) (i * 31 + seed);
    return b;
  }

  /** The kinds of buffer a receive or send may be given. */
  static final List<IntFunction<ByteBuffer>> BUFFERS =
      List.of(ByteBuffer::allocate, ByteBuffer::allocateDirect,
          n -> ByteBuffer.allocate(n + 7).position(3).slice());

  @Test
  void framesGoBothWaysThroughEveryKindOfCallersMemory() throws Exception {
    int[] sizes = {1, 100, 4096, Frame.MAX_SEND_LENGTH};
    try (Served s = Served.start(c -> {
          byte[] room = new byte[Frame.MAX_RECEIVE_LENGTH + 5];
          ByteBuffer direct = ByteBuffer.allocateDirect(Frame.MAX_RECEIVE_LENGTH);
          for (int size : sizes) {
            // An array from its start, answered from a slice of it.
            int n = c.receive(room);
            assertEquals(size, n);
            assertEquals(-7, c.comp());
            c.send(room, 0, n);
            // A slice at an offset, answered through a heap buffer over it.
            n = c.receive(room, 5, Frame.MAX_RECEIVE_LENGTH);
            c.send(ByteBuffer.wrap(room, 5, n));
            // A direct buffer, answered from it.
            direct.clear();
            n = c.receive(direct);
            assertEquals(n, direct.position());
            c.send(direct.flip());
            assertEquals(n, direct.position(), "the send advanced the position to the limit");
          }
        });
        ZelkClient client = s.client(-7)) {
      for (int size : sizes) {
        byte[] sent = pattern(size, size);
        byte[] back = new byte[size + 2];
        client.send(sent, 0, size);
        assertEquals(size, client.receive(back, 1, size));
        assertArrayEquals(sent, Arrays.copyOfRange(back, 1, size + 1));
        assertEquals(-7, client.comp());
        // Out of one kind of buffer, back into another: heap into direct, direct into a heap
        // buffer that is a slice of a larger array.
        for (int k = 0; k < 2; k++) {
          ByteBuffer out = BUFFERS.get(k).apply(size).put(sent).flip();
          client.send(out);
          assertEquals(0, out.remaining(), "the send advanced the position");
          ByteBuffer in = BUFFERS.get(k + 1).apply(size + 1).position(1);
          assertEquals(size, client.receive(in));
          assertEquals(size + 1, in.position());
          assertEquals(ByteBuffer.wrap(sent), in.flip().position(1));
        }
      }
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void aFrameTooLongIsKeptForTheNextReceive() throws Exception {
    try (Served s = Served.start(c -> {
          byte[] small = new byte[99];
          FrameTooLargeException e =
              assertThrows(FrameTooLargeException.class, () -> c.receive(small));
          assertEquals(100, e.length());
          assertTrue(e.logLine().isEmpty());
          assertEquals(0, c.comp(), "comp is still the last frame received's");
          ByteBuffer direct = ByteBuffer.allocateDirect(150).position(10).limit(109);
          assertThrows(FrameTooLargeException.class, () -> c.receive(direct));
          assertEquals(10, direct.position(), "position unchanged");
          c.awaitData(); // a kept frame: returns at once
          direct.limit(110);
          assertEquals(100, c.receive(direct));
          assertEquals(110, direct.position());
          assertEquals(33, c.comp());
          // The next frame follows whole, received the old way.
          Frame f = c.receive();
          assertEquals("next", f.text());
          c.send(direct.flip().position(10));
        });
        ZelkClient client = s.client(33)) {
      byte[] sent = pattern(100, 1);
      client.send(sent);
      client.send(ascii("next"));
      ByteBuffer in = ByteBuffer.allocate(100);
      assertEquals(100, client.receive(in));
      assertArrayEquals(sent, in.array());
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void argumentsAreCheckedBeforeAnythingIsReceivedOrSent() throws Exception {
    try (Served s = Served.start(c -> {
          byte[] b = new byte[8];
          ByteBuffer readOnly = ByteBuffer.allocateDirect(8).asReadOnlyBuffer();
          List<Executable> outOfBounds = List.of(() -> c.receive(b, -1, 4),
              () -> c.receive(b, 0, 9), () -> c.receive(b, 5, 4),
              () -> c.receive(b, Integer.MAX_VALUE, 2), () -> c.receive(b, 1, -1),
              () -> c.send(b, -1, 1), () -> c.send(b, 8, 1), () -> c.send(b, 4, -2));
          for (Executable e : outOfBounds) assertThrows(IndexOutOfBoundsException.class, e);
          List<Executable> nulls = List.of(() -> c.receive((byte[]) null),
              () -> c.receive((ByteBuffer) null), () -> c.receive(null, 0, 0),
              () -> c.send(null, 0, 0), () -> c.send((ByteBuffer) null));
          for (Executable e : nulls) assertThrows(NullPointerException.class, e);
          assertThrows(ReadOnlyBufferException.class, () -> c.receive(readOnly));
          assertThrows(ReadOnlyBufferException.class,
              () -> c.receive(ByteBuffer.allocate(8).asReadOnlyBuffer()));
          LengthRefusedException e = assertThrows(LengthRefusedException.class,
              () -> c.send(ByteBuffer.allocateDirect(Frame.MAX_SEND_LENGTH + 1)));
          assertTrue(e.logLine().isEmpty());
          // The connection is untouched: the frame is still whole.
          assertEquals(3, c.receive(b));
          // A read-only heap buffer goes out all the same (through a copy).
          ByteBuffer answer = ByteBuffer.wrap(b, 0, 3).asReadOnlyBuffer();
          c.send(answer);
          assertEquals(3, answer.position());
        });
        ZelkClient client = s.client(2)) {
      client.send(ascii("abc"));
      byte[] back = new byte[3];
      assertEquals(3, client.receive(back));
      assertEquals("abc", new String(back));
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void aCloseFromAnotherThreadWakesAReceiveIntoTheCallersMemory() throws Exception {
    try (Served s = Served.start(c -> {
          blockedThenClosed(ClosedException.class,
              () -> c.receive(ByteBuffer.allocateDirect(16)), c::close);
        });
        ZelkClient client = s.client(0)) {
      s.done().get(WAKE_SECONDS * 2, TimeUnit.SECONDS);
    }
    CountDownLatch clientDone = new CountDownLatch(1);
    try (Served s = Served.start(c -> clientDone.await(WAKE_SECONDS * 2, TimeUnit.SECONDS));
        ZelkClient client = s.client(0)) {
      blockedThenClosed(ClosedException.class, () -> client.receive(new byte[16]), client::close);
      assertEquals(0, client.comp());
      clientDone.countDown();
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
  }

  @Test
  void aFrameReceivedWholeKeepsItsOwnPayload() throws Exception {
    try (Served s = Served.start(c -> {
          Frame f = c.receive();
          byte[] copy = f.payload();
          copy[0] = 'X';
          assertEquals("hi", f.text(), "payload() hands out a copy");
          assertEquals(new Frame(ascii("hi"), 4), f);
          c.send(f.payload());
        });
        ZelkClient client = s.client(4)) {
      client.send(ascii("hi"));
      assertEquals("hi", client.receive().text());
      s.done().get(WAKE_SECONDS, TimeUnit.SECONDS);
    }
    assertThrows(NullPointerException.class, () -> new Frame(null, 0));
  }
}
