package zelkbench;

import io.netty.bootstrap.ServerBootstrap;
import io.netty.buffer.ByteBuf;
import io.netty.channel.ChannelFuture;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInboundHandlerAdapter;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.ChannelOption;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.SocketChannel;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.handler.codec.LengthFieldBasedFrameDecoder;
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import marlovex.corvane.zelkExec;
import marlovex.corvane.zelkTcpCli;
import marlovex.corvane.zelkTcpSvr;
import org.HdrHistogram.Histogram;

/**
 * One process of the side-by-side benchmark, driven by {@link Bench} over stdin and stdout: one
 * command per line, one answer line each ("error ..." on failure). Servers print "port N" once
 * ready and run until stdin closes.
 *
 * <pre>
 * server-zelk PORT   zelkTcpSvr, a thread per connection: jnSvSelect, jnSvRecv, jnSvSend
 * server-java        java.net.ServerSocket, a thread per connection
 * server-netty       Netty NIO, LengthFieldBasedFrameDecoder, echoes each frame
 * client-zelk        "rt PORT SIZE WARM_MS MEASURE_MS" -> round trips/s (zelkTcpCli, watchdog on)
 * client-java        the same with java.net.Socket
 * load               "load PORT SIZE C WARM_MS MEASURE_MS" -> "msgs/s p99_us" (C socket threads)
 * launch             "launch block|limit|pb MEASURE_MS" -> launches/s of /bin/true
 * alloc PORT         "alloc SIZE N" -> per message: client allocations, frees, server
 *                    allocations, frees; then the control: allocations of each while connecting
 * </pre>
 *
 * Every socket has a read limit (IO_LIMIT_MS), so a stuck peer ends a command instead of hanging.
 */
public final class Agent {
  static final int HEADER = 8;
  static final int MAX_PAYLOAD = 65536;
  static final int IO_LIMIT_MS = 20_000;
  /** The latency histograms' range: one microsecond to the read limit, 2 significant digits. */
  /** Connections opened at once by the load agent, under any listener's backlog. */
  static final int CONNECT_BATCH = 16;
  static final long HIGHEST_US = IO_LIMIT_MS * 1000L;
  /** A time limit under 30 s becomes 180 s in zelkCli; 30 s it is, on every operation. */
  static final int ZELK_CLIENT_LIMIT_S = 30;
  /** jnWait's limit in the "limit" launch mode: far above a launch, so it never expires. */
  static final int WAIT_LIMIT_MS = 10_000;

  private Agent() {}

  public static void main(String[] args) throws Exception {
    String role = args.length > 0 ? args[0] : "";
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
    switch (role) {
      case "server-zelk" -> serveZelk(Integer.parseInt(args[1]), in);
      case "server-java" -> serveJava(in);
      case "server-netty" -> serveNetty(in);
      case "client-zelk", "client-java", "load", "launch" -> commands(role, in);
      case "alloc" -> commands(role + " " + args[1], in);
      default -> {
        System.err.println("usage: Agent server-zelk PORT|server-java|server-netty|client-zelk|"
            + "client-java|load|launch|alloc PORT");
        System.exit(2);
      }
    }
  }

  private static void commands(String role, BufferedReader in) throws IOException {
    String line;
    while ((line = in.readLine()) != null) {
      String answer;
      try {
        answer = run(role, line.trim().split("\\s+"));
      } catch (Exception | Error e) {
        answer = "error " + e;
      }
      System.out.println(answer);
      System.out.flush();
    }
  }

  private static String run(String role, String[] c) throws Exception {
    switch (role) {
      case "client-zelk", "client-java" -> {
        int port = Integer.parseInt(c[1]);
        int size = Integer.parseInt(c[2]);
        RoundTrip rt = role.equals("client-zelk") ? new ZelkRoundTrip(port) : new JavaRoundTrip(port);
        try {
          return String.format("%.1f", rt.rate(size, Integer.parseInt(c[3]), Integer.parseInt(c[4])));
        } finally {
          rt.close();
        }
      }
      case "load" -> {
        return Load.run(Integer.parseInt(c[1]), Integer.parseInt(c[2]), Integer.parseInt(c[3]),
            Integer.parseInt(c[4]), Integer.parseInt(c[5]));
      }
      case "launch" -> {
        return String.format("%.1f", launchRate(c[1], Integer.parseInt(c[2])));
      }
      default -> {
        if (role.startsWith("alloc ")) {
          return Allocs.run(Integer.parseInt(role.substring(6)), Integer.parseInt(c[1]),
              Integer.parseInt(c[2]));
        }
        throw new IllegalArgumentException(role);
      }
    }
  }

  // ------------------------------------------------------------------ servers --

  private static void ready(int port, BufferedReader in) throws IOException {
    System.out.println("port " + port);
    System.out.flush();
    while (in.readLine() != null) {}
    System.exit(0);
  }

  private static void serveZelk(int port, BufferedReader in) throws IOException {
    int listener = zelkTcpSvr.jnSvInit(port);
    if (listener == 0) {
      System.out.println("error jnSvInit(" + port + ") failed");
      System.exit(1);
    }
    Thread acceptor = new Thread(() -> {
      for (;;) {
        int conn = zelkTcpSvr.jnSvAccept(listener);
        if (conn == 0) continue;
        Thread t = new Thread(() -> zelkConnection(conn));
        t.setDaemon(true);
        t.start();
      }
    });
    acceptor.setDaemon(true);
    acceptor.start();
    ready(port, in);
  }

  /** The idiomatic loop of docs/java-api.md (the native classes). */
  static void zelkConnection(int conn) {
    while (zelkTcpSvr.jnSvSelect(conn) == 0) {
      byte[] msg = zelkTcpSvr.jnSvRecv(conn);
      if (msg == null) break;
      zelkTcpSvr.jnSvGetComp(conn);
      if (zelkTcpSvr.jnSvSend(conn, msg, msg.length) != 0) break;
    }
    zelkTcpSvr.jnSvClose(conn);
  }

  private static void serveJava(BufferedReader in) throws IOException {
    ServerSocket l = new ServerSocket(0, 512, InetAddress.getLoopbackAddress());
    Thread acceptor = new Thread(() -> {
      for (;;) {
        try {
          Socket s = l.accept();
          Thread t = new Thread(() -> javaConnection(s));
          t.setDaemon(true);
          t.start();
        } catch (IOException e) {
          return;
        }
      }
    });
    acceptor.setDaemon(true);
    acceptor.start();
    ready(l.getLocalPort(), in);
  }

  /** Reads each frame into one buffer per connection and writes it back whole. */
  private static void javaConnection(Socket s) {
    try (s) {
      s.setTcpNoDelay(true);
      DataInputStream in = new DataInputStream(s.getInputStream());
      OutputStream out = s.getOutputStream();
      byte[] buf = new byte[HEADER + MAX_PAYLOAD];
      for (;;) {
        in.readFully(buf, 0, HEADER);
        int len = lengthOf(buf);
        if (len < 0 || len > MAX_PAYLOAD) return;
        in.readFully(buf, HEADER, len);
        out.write(buf, 0, HEADER + len);
      }
    } catch (IOException e) {
      // the peer closed
    }
  }

  private static void serveNetty(BufferedReader in) throws Exception {
    EventLoopGroup boss = new NioEventLoopGroup(1);
    EventLoopGroup workers = new NioEventLoopGroup();
    ServerBootstrap b = new ServerBootstrap()
        .group(boss, workers)
        .channel(NioServerSocketChannel.class)
        .option(ChannelOption.SO_BACKLOG, 512)
        .childOption(ChannelOption.TCP_NODELAY, true)
        .childHandler(new ChannelInitializer<SocketChannel>() {
          @Override
          protected void initChannel(SocketChannel ch) {
            // length: 4 bytes little-endian at 0, counting the payload only, so the
            // frame is the header's 8 bytes (4 more after the length) plus length.
            ch.pipeline().addLast(new LengthFieldBasedFrameDecoder(
                ByteOrder.LITTLE_ENDIAN, HEADER + MAX_PAYLOAD, 0, 4, 4, 0, true));
            ch.pipeline().addLast(new ChannelInboundHandlerAdapter() {
              @Override
              public void channelRead(ChannelHandlerContext ctx, Object msg) {
                ctx.writeAndFlush((ByteBuf) msg);
              }

              @Override
              public void exceptionCaught(ChannelHandlerContext ctx, Throwable cause) {
                ctx.close();
              }
            });
          }
        });
    ChannelFuture f = b.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0)).sync();
    ready(((InetSocketAddress) f.channel().localAddress()).getPort(), in);
  }

  // ------------------------------------------------------------------ clients --

  static int lengthOf(byte[] h) {
    return (h[0] & 0xFF) | (h[1] & 0xFF) << 8 | (h[2] & 0xFF) << 16 | (h[3] & 0xFF) << 24;
  }

  static void putLength(byte[] h, int len) {
    h[0] = (byte) len;
    h[1] = (byte) (len >>> 8);
    h[2] = (byte) (len >>> 16);
    h[3] = (byte) (len >>> 24);
  }

  /** One connection doing round trips of one size. */
  abstract static class RoundTrip implements AutoCloseable {
    abstract boolean once(int size) throws IOException;

    double rate(int size, int warmMs, int measureMs) throws IOException {
      long end = System.nanoTime() + warmMs * 1_000_000L;
      while (System.nanoTime() < end) {
        if (!once(size)) throw new IOException("round trip failed");
      }
      long t0 = System.nanoTime();
      end = t0 + measureMs * 1_000_000L;
      long n = 0;
      long now = t0;
      while (now < end) {
        if (!once(size)) throw new IOException("round trip failed");
        ++n;
        now = System.nanoTime();
      }
      return n / ((now - t0) / 1e9);
    }

    @Override
    public abstract void close();
  }

  static final class ZelkRoundTrip extends RoundTrip {
    final int h;
    final byte[] msg = new byte[MAX_PAYLOAD];

    ZelkRoundTrip(int port) throws IOException {
      h = zelkTcpCli.jnClInit(5);
      if (h == 0
          || zelkTcpCli.jnClGetAddr(h, "127.0.0.1".getBytes(StandardCharsets.US_ASCII)) != 0
          || zelkTcpCli.jnClConnect(h, port, ZELK_CLIENT_LIMIT_S) != 0) {
        close();
        throw new IOException("zelk client could not connect to " + port);
      }
    }

    @Override
    boolean once(int size) {
      if (zelkTcpCli.jnClSend(h, msg, size) != 0) return false;
      byte[] answer = zelkTcpCli.jnClRecv(h);
      return answer != null && answer.length == size;
    }

    @Override
    public void close() {
      if (h != 0) {
        zelkTcpCli.jnClClose(h);
        zelkTcpCli.jnClTerm(h);
      }
    }
  }

  static final class JavaRoundTrip extends RoundTrip {
    final Socket s;
    final InputStream in;
    final OutputStream out;
    final byte[] buf = new byte[HEADER + MAX_PAYLOAD];

    JavaRoundTrip(int port) throws IOException {
      s = new Socket(InetAddress.getLoopbackAddress(), port);
      s.setTcpNoDelay(true);
      s.setSoTimeout(IO_LIMIT_MS);
      in = s.getInputStream();
      out = s.getOutputStream();
    }

    @Override
    boolean once(int size) throws IOException {
      return Load.roundTrip(in, out, buf, size);
    }

    @Override
    public void close() {
      try {
        s.close();
      } catch (IOException e) {
        // nothing to do
      }
    }
  }

  // ----------------------------------------------------------------- launches --

  private static double launchRate(String kind, int measureMs) throws IOException, InterruptedException {
    byte[] cmd = "/bin/true".getBytes(StandardCharsets.US_ASCII);
    byte[] dir = System.getProperty("user.dir").getBytes(StandardCharsets.US_ASCII);
    ProcessBuilder pb = new ProcessBuilder("/bin/true");
    long t0 = System.nanoTime();
    long end = t0 + measureMs * 1_000_000L;
    long n = 0;
    long now = t0;
    while (now < end) {
      switch (kind) {
        case "block", "limit" -> {
          long p = zelkExec.jnExecute(cmd, cmd.length, dir, dir.length);
          if (p == -1) throw new IOException("jnExecute failed");
          int code = zelkExec.jnWait(p, kind.equals("block") ? -1 : WAIT_LIMIT_MS);
          if (code != 0) throw new IOException("jnWait gave " + code);
        }
        case "pb" -> {
          if (pb.start().waitFor() != 0) throw new IOException("/bin/true failed");
        }
        default -> throw new IllegalArgumentException(kind);
      }
      ++n;
      now = System.nanoTime();
    }
    return n / ((now - t0) / 1e9);
  }

  // --------------------------------------------------------------------- load --

  /** C connections, a thread each, ping-pong for a fixed time; throughput and p99. */
  static final class Load {
    private Load() {}

    static boolean roundTrip(InputStream in, OutputStream out, byte[] buf, int size)
        throws IOException {
      putLength(buf, size);
      out.write(buf, 0, HEADER + size);
      int len = HEADER + size;
      int off = 0;
      while (off < len) {
        int n = in.read(buf, off, len - off);
        if (n < 0) return false;
        off += n;
      }
      return lengthOf(buf) == size;
    }

    static String run(int port, int size, int conns, int warmMs, int measureMs) throws Exception {
      List<Socket> sockets = new ArrayList<>();
      try {
        // Connect in batches, each answered once before the next: zelk listens with a
        // backlog of 20, and a burst of connections beyond it costs SYN retries of 1 s and more.
        byte[] ping = new byte[HEADER + size];
        for (int i = 0; i < conns; i += CONNECT_BATCH) {
          int batch = Math.min(CONNECT_BATCH, conns - i);
          for (int k = 0; k < batch; ++k) {
            Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
            s.setTcpNoDelay(true);
            s.setSoTimeout(IO_LIMIT_MS);
            sockets.add(s);
          }
          for (int k = i; k < i + batch; ++k) {
            Socket s = sockets.get(k);
            if (!roundTrip(s.getInputStream(), s.getOutputStream(), ping, size)) {
              return "error connection " + k + " closed";
            }
          }
        }
        AtomicBoolean measuring = new AtomicBoolean();
        AtomicBoolean stop = new AtomicBoolean();
        long[] counts = new long[conns];
        Histogram[] hist = new Histogram[conns];
        String[] failure = new String[1];
        CountDownLatch done = new CountDownLatch(conns);
        // Every thread waits for the last one to start: a thread that ran at once would
        // take the CPU from the one starting the rest.
        CountDownLatch go = new CountDownLatch(1);
        for (int i = 0; i < conns; ++i) {
          final int k = i;
          final Socket s = sockets.get(i);
          hist[k] = new Histogram(HIGHEST_US, 2);
          Thread t = new Thread(() -> {
            try {
              InputStream in = s.getInputStream();
              OutputStream out = s.getOutputStream();
              byte[] buf = new byte[HEADER + size];
              go.await();
              while (!stop.get()) {
                long t0 = System.nanoTime();
                if (!roundTrip(in, out, buf, size)) throw new IOException("closed");
                if (measuring.get()) {
                  hist[k].recordValue(Math.min(HIGHEST_US, (System.nanoTime() - t0) / 1000));
                  ++counts[k];
                }
              }
            } catch (IOException e) {
              failure[0] = e.toString();
            } catch (InterruptedException e) {
              failure[0] = "interrupted";
            } finally {
              done.countDown();
            }
          });
          t.setDaemon(true);
          t.start();
        }
        go.countDown();
        Thread.sleep(warmMs);
        long t0 = System.nanoTime();
        measuring.set(true);
        Thread.sleep(measureMs);
        measuring.set(false);
        long secsNs = System.nanoTime() - t0;
        stop.set(true);
        done.await();
        if (failure[0] != null) return "error " + failure[0];
        long total = 0;
        Histogram all = new Histogram(HIGHEST_US, 2);
        for (int i = 0; i < conns; ++i) {
          total += counts[i];
          all.add(hist[i]);
        }
        return String.format("%.1f %d", total / (secsNs / 1e9), all.getValueAtPercentile(99.0));
      } finally {
        for (Socket s : sockets) s.close();
      }
    }
  }

  // ---------------------------------------------------------------- allocations --

  /** A zelk server thread and a zelk client (watchdog on) in this JVM, under AllocCount. */
  static final class Allocs {
    private Allocs() {}

    private static int listener;

    static String run(int port, int size, int n) throws Exception {
      if (listener == 0) {
        AllocCount.load();
        listener = zelkTcpSvr.jnSvInit(port);
        if (listener == 0) return "error jnSvInit(" + port + ") failed";
        Thread acceptor = new Thread(() -> {
          for (;;) {
            int conn = zelkTcpSvr.jnSvAccept(listener);
            if (conn != 0) {
              Thread t = new Thread(() -> zelkConnection(conn));
              t.setDaemon(true);
              t.start();
            }
          }
        });
        acceptor.setDaemon(true);
        acceptor.start();
      }
      // The control: opening a connection allocates its records on both sides, so a counter
      // blind to either library shows here as 0.
      long[] c0 = AllocCount.snapshot();
      try (ZelkRoundTrip rt = new ZelkRoundTrip(port)) {
        int warm = Math.max(100, n / 4);
        for (int i = 0; i < warm; ++i) {
          if (!rt.once(size)) return "error round trip failed";
        }
        long[] a = AllocCount.snapshot();
        long controlCli = a[0] - c0[0];
        long controlSvr = a[2] - c0[2];
        for (int i = 0; i < n; ++i) {
          if (!rt.once(size)) return "error round trip failed";
        }
        long[] b = AllocCount.snapshot();
        return String.format("%.2f %.2f %.2f %.2f %d %d", (b[0] - a[0]) / (double) n,
            (b[1] - a[1]) / (double) n, (b[2] - a[2]) / (double) n, (b[3] - a[3]) / (double) n,
            controlCli, controlSvr);
      }
    }
  }
}
