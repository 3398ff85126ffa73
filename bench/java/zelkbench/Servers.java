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
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteOrder;
import java.util.Map;
import java.util.function.Consumer;
import marlovex.corvane.api.Frame;
import marlovex.corvane.api.ZelkConnection;
import marlovex.corvane.api.ZelkException;
import marlovex.corvane.api.ZelkServer;
import marlovex.corvane.zelkTcpSvr;

/** The echo servers every build can run: zelk's raw classes and API, java.net, Netty. */
final class Servers {
  static final int HEADER = 8;
  static final int MAX_PAYLOAD = 65536;
  /** The listen backlog of the java.net and Netty servers (zelk's is its own). */
  static final int BACKLOG = 512;

  private Servers() {}

  static int port(Map<String, String> options) {
    String p = options.get("port");
    if (p == null) throw new IllegalArgumentException("this server needs port=N");
    return Integer.parseInt(p);
  }

  static void daemon(String name, Runnable r) {
    Thread t = new Thread(r, name);
    t.setDaemon(true);
    t.start();
  }

  /** zelkTcpSvr, a thread per connection: the loop of docs/java-api.md (select, recv, comp, send). */
  static int raw(Map<String, String> options) {
    int port = port(options);
    int listener = zelkTcpSvr.jnSvInit(port);
    if (listener == 0) throw new IllegalStateException("jnSvInit(" + port + ") failed");
    daemon("accept", () -> {
      for (;;) {
        int conn = zelkTcpSvr.jnSvAccept(listener);
        if (conn != 0) daemon("connection", () -> rawConnection(conn));
      }
    });
    return port;
  }

  static void rawConnection(int conn) {
    while (zelkTcpSvr.jnSvSelect(conn) == 0) {
      byte[] msg = zelkTcpSvr.jnSvRecv(conn);
      if (msg == null) break;
      zelkTcpSvr.jnSvGetComp(conn);
      if (zelkTcpSvr.jnSvSend(conn, msg, msg.length) != 0) break;
    }
    zelkTcpSvr.jnSvClose(conn);
  }

  /**
   * The API as its documentation's first example writes it, a thread per connection: {@code
   * receive()} gives a {@link Frame}, {@code send(frame.payload())} answers it.
   */
  static int apiFrame(Map<String, String> options) throws ZelkException {
    return acceptEach(options, c -> daemon("connection", () -> {
      try (c) {
        for (;;) {
          Frame f = c.receive();
          c.send(f.payload());
        }
      } catch (ZelkException e) {
        // the client went away
      }
    }));
  }

  /**
   * A ZelkServer listening at the "port" option whose accept thread hands every connection to
   * each (which starts its echo loop somewhere else).
   *
   * @return the port
   */
  static int acceptEach(Map<String, String> options, Consumer<ZelkConnection> each)
      throws ZelkException {
    ZelkServer server = ZelkServer.listen(port(options));
    daemon("accept", () -> {
      for (;;) {
        ZelkConnection c;
        try {
          c = server.accept();
        } catch (ZelkException e) {
          if (server.isClosed()) return;
          continue;
        }
        each.accept(c);
      }
    });
    return server.port();
  }

  /** java.net.ServerSocket, a thread per connection, one reused array per connection. */
  static int java(Map<String, String> options) throws IOException {
    ServerSocket l = new ServerSocket(0, BACKLOG, InetAddress.getLoopbackAddress());
    daemon("accept", () -> {
      for (;;) {
        try {
          Socket s = l.accept();
          daemon("connection", () -> javaConnection(s));
        } catch (IOException e) {
          return;
        }
      }
    });
    return l.getLocalPort();
  }

  /** One java.net connection's echo loop (also the virtual-thread server's). */
  static void javaConnection(Socket s) {
    try (s) {
      s.setTcpNoDelay(true);
      DataInputStream in = new DataInputStream(s.getInputStream());
      OutputStream out = s.getOutputStream();
      byte[] buf = new byte[HEADER + MAX_PAYLOAD];
      for (;;) {
        in.readFully(buf, 0, HEADER);
        int len = Frames.lengthOf(buf);
        if (len < 0 || len > MAX_PAYLOAD) return;
        in.readFully(buf, HEADER, len);
        out.write(buf, 0, HEADER + len);
      }
    } catch (IOException e) {
      // the peer closed
    }
  }

  /** Netty NIO with its default event loops, a LengthFieldBasedFrameDecoder, echo per frame. */
  static int netty(Map<String, String> options) throws InterruptedException {
    EventLoopGroup boss = new NioEventLoopGroup(1);
    EventLoopGroup workers = new NioEventLoopGroup();
    ServerBootstrap b = new ServerBootstrap()
        .group(boss, workers)
        .channel(NioServerSocketChannel.class)
        .option(ChannelOption.SO_BACKLOG, BACKLOG)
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
    return ((InetSocketAddress) f.channel().localAddress()).getPort();
  }
}
