// The fault seam (platform/fault.h) fires where and as armed: a failing
// call reports the armed error the way its function reports failures, a
// short transfer moves the armed count and no byte is lost, a fault fires
// once, and counting starts at reset.
#include "platform/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "tests/wire/wire.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace {

using plat::Socket;
using plat::fault::Call;

#if defined(_WIN32)
constexpr int kNoDescriptor = WSAEMFILE;
constexpr int kReset = WSAECONNRESET;
#else
constexpr int kNoDescriptor = EMFILE;
constexpr int kReset = ECONNRESET;
#endif

void PLAT_TIMERCALL neverFires(unsigned, unsigned, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
}

class FaultSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plat::fault::kEnabled) GTEST_SKIP() << "built without ZELK_FAULTS";
    ASSERT_EQ(library_.result(), 0);
    plat::fault::reset();
  }
  void TearDown() override {
    plat::fault::reset();
    for (Socket s : open_) (void)plat::sockClose(s);
  }

  Socket keep(Socket s) {
    if (s != plat::kNoSocket) open_.push_back(s);
    return s;
  }

  // A connected pair on loopback: {client, accepted}.
  void connectedPair(Socket* client, Socket* server) {
    Socket l = keep(plat::sockCreate());
    ASSERT_NE(l, plat::kNoSocket);
    const plat::SockAddrIn any = wire::loopback(0);
    ASSERT_EQ(plat::sockBind(l, &any), 0);
    ASSERT_EQ(plat::sockListen(l, 1), 0);
    const plat::SockAddrIn to = wire::loopback(plat::sockLocalPort(l));
    *client = keep(plat::sockCreate());
    ASSERT_EQ(plat::sockConnect(*client, &to), 0) << plat::lastSockError();
    *server = keep(plat::sockAccept(l, nullptr));
    ASSERT_NE(*server, plat::kNoSocket) << plat::lastSockError();
  }

  wire::SocketLibrary library_;
  std::vector<Socket> open_;
};

TEST_F(FaultSeam, TheArmedCallFailsWithTheArmedErrorAndOnlyOnce) {
  // Calls made before the arming do not count towards it.
  keep(plat::sockCreate());
  ASSERT_EQ(plat::fault::callCount(Call::sockCreate), 1u);
  plat::fault::failNth(Call::sockCreate, 2, kNoDescriptor);

  EXPECT_NE(keep(plat::sockCreate()), plat::kNoSocket);  // the first from now on
  EXPECT_EQ(plat::sockCreate(), plat::kNoSocket);        // the second fails
  EXPECT_EQ(plat::lastSockError(), kNoDescriptor);
  EXPECT_EQ(plat::fault::firedCount(), 1u);
  EXPECT_NE(keep(plat::sockCreate()), plat::kNoSocket);  // fired once
  EXPECT_EQ(plat::fault::callCount(Call::sockCreate), 4u);
  EXPECT_EQ(plat::fault::firedCount(), 1u);
}

TEST_F(FaultSeam, AShortSendMovesTheArmedCountAndLosesNothing) {
  Socket client = plat::kNoSocket;
  Socket server = plat::kNoSocket;
  ASSERT_NO_FATAL_FAILURE(connectedPair(&client, &server));
  const wire::Bytes data = wire::pattern(10, 7);
  plat::fault::shortNth(Call::sockSend, 1, 3);

  EXPECT_EQ(plat::sockSend(client, data.data(), 10), 3);
  EXPECT_EQ(plat::sockSend(client, data.data() + 3, 7), 7);  // fired once
  EXPECT_EQ(wire::readExact(server, 10), data);
}

TEST_F(FaultSeam, TransfersFailTheWayTheirFunctionReportsIt) {
  Socket client = plat::kNoSocket;
  Socket server = plat::kNoSocket;
  ASSERT_NO_FATAL_FAILURE(connectedPair(&client, &server));
  const wire::Bytes data = wire::pattern(4, 1);
  wire::sendAll(client, data);

  plat::fault::failNth(Call::sockRecv, 1, kReset);
  std::uint8_t buf[4] = {};
  EXPECT_EQ(plat::sockRecv(server, buf, 4), -1);
  EXPECT_EQ(plat::lastSockError(), kReset);

  plat::fault::failNth(Call::sockWaitData, 1, kReset);
  int taken = -1;
  int recvError = -1;
  EXPECT_EQ(plat::sockWaitData(server, buf, 4, &taken, &recvError), plat::kWaitFailed);
  EXPECT_EQ(plat::lastSockError(), kReset);
  EXPECT_EQ(taken, 0);

  // Nothing was taken by the failed calls: the bytes are all still there.
  EXPECT_EQ(wire::readExact(server, 4), data);
}

TEST_F(FaultSeam, ResultConventionsOfTheOtherCalls) {
  plat::fault::failNth(Call::sockStartup, 1, kNoDescriptor);
  EXPECT_EQ(plat::sockStartup(), kNoDescriptor);  // the error itself

  plat::fault::failNth(Call::resolveIPv4, 1, kNoDescriptor);
  std::uint32_t addr = 0;
  EXPECT_EQ(plat::resolveIPv4("127.0.0.1", &addr), kNoDescriptor);
  EXPECT_EQ(plat::resolveIPv4("127.0.0.1", &addr), 0);

  plat::fault::failNth(Call::timerSet, 1, kNoDescriptor);
  EXPECT_EQ(plat::timerSet(1000, neverFires, 0), 0u);
  EXPECT_EQ(plat::lastSysError(), kNoDescriptor);
}

TEST_F(FaultSeam, ResetDisarmsAndZeroes) {
  plat::fault::failNth(Call::sockCreate, 1, kNoDescriptor);
  plat::fault::reset();
  EXPECT_NE(keep(plat::sockCreate()), plat::kNoSocket);
  EXPECT_EQ(plat::fault::callCount(Call::sockCreate), 1u);
  EXPECT_EQ(plat::fault::firedCount(), 0u);
  EXPECT_STREQ(plat::fault::callName(Call::sockCreate), "sockCreate");
  EXPECT_STREQ(plat::fault::callName(Call::alloc), "alloc");
}

}  // namespace
