// serial.client over socat pseudo-terminal pairs: framed traffic both ways,
// escapes split across writes, the port's line settings, reopening after the
// line goes away, and the errors of Output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/integration/stream/stream_helpers.hpp"

namespace velmora {
namespace {

using namespace streamtest;
using ::testing::ElementsAre;

class SerialClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PtyPair::Available()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
    dir_ = testing::TempDir();
    pair_ = std::make_unique<PtyPair>(dir_);
    ASSERT_TRUE(pair_->Ready()) << "socat did not create " << pair_->A() << " and " << pair_->B();
  }
  void TearDown() override {
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<PtyPair> pair_;
};

TEST_F(SerialClientTest, FramedBothWays) {
  LogCapture logs;
  RecordingRouter router;
  auto m = Must("serial.client", SerialParams(pair_->A(), "LF"), "ser");
  Running run(m, &router);
  PtyEnd far(pair_->B());
  ASSERT_TRUE(far.Ok());
  // Output works once the port is open.
  ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(B("ok"))); }));
  EXPECT_EQ(Text(far.Read(3)), "ok\n");
  ASSERT_TRUE(far.Write(B("hel")));
  ASSERT_TRUE(far.Write(B("lo\nworld\n")));
  ASSERT_TRUE(router.WaitForCount(2));
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("hello", "world"));
  EXPECT_EQ(router.Inputs()[0].source, "ser");

  Error err = Out(*m).Output(Context::Background(), Value::OfString("text"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "serial.client can only output bytes");
}

TEST_F(SerialClientTest, SlipBothWays) {
  RecordingRouter router;
  auto m = Must("serial.client", SerialParams(pair_->A(), "SLIP"));
  Running run(m, &router);
  PtyEnd far(pair_->B());
  ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(Bytes{0xC0, 0x01})); }));
  EXPECT_EQ(far.Read(5), (Bytes{0xC0, 0xDB, 0xDC, 0x01, 0xC0}));
  // The escape and the byte it escapes in two writes (one read or two on
  // the other side; either way one message).
  ASSERT_TRUE(far.Write(Bytes{0xC0, 0x61, 0xDB}));
  ASSERT_TRUE(far.Write(Bytes{0xDD, 0x62, 0xC0}));
  ASSERT_TRUE(router.WaitForCount(1));
  EXPECT_EQ(router.Inputs()[0].payload.AsBytes(), (Bytes{0x61, 0xDB, 0x62}));
}

TEST_F(SerialClientTest, LineSettings) {
  struct Case {
    int64_t baud;
    speed_t want;
  };
  // A rate off the classic table (DMX's 250000) is set exactly, which the
  // classic interface shows as "other".
  constexpr speed_t kOtherRate = 0010000;
  for (const Case c : {Case{0, B9600}, Case{115200, B115200}, Case{250000, kOtherRate}}) {
    RecordingRouter router;
    auto m = Must("serial.client", SerialParams(pair_->A(), "RAW", c.baud));
    Running run(m, &router);
    ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(B("."))); }));
    // The settings belong to the terminal, so a second look at it sees them.
    int fd = ::open(pair_->A().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "the port is held exclusively and this test cannot look at it: " << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), c.want) << c.baud;
    EXPECT_EQ(cfgetispeed(&t), c.want) << c.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
}

TEST_F(SerialClientTest, ReopensAfterTheLineGoesAway) {
  LogCapture logs;
  RecordingRouter router;
  auto m = Must("serial.client", SerialParams(pair_->A(), "LF"));
  Running run(m, &router);
  {
    PtyEnd far(pair_->B());
    ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(B("1"))); }));
    ASSERT_TRUE(far.Write(B("one\ncut of")));
    ASSERT_TRUE(router.WaitForCount(1));
  }
  pair_->Kill();
  ASSERT_TRUE(logs.WaitFor({"level=ERROR", "port setup error", "port=" + pair_->A(),
                            "open " + pair_->A() + ": no such file or directory"}));
  // No port between a failure and the next open.
  Error err = Out(*m).Output(Context::Background(), Value::OfBytes(B("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "serial.client port is not open");

  pair_->Start();
  ASSERT_TRUE(pair_->Ready());
  PtyEnd far(pair_->B());
  ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(B("2"))); }));
  ASSERT_TRUE(far.Write(B("f\ntwo\n")));
  ASSERT_TRUE(router.WaitForCount(3));
  // The cut line does not join the first one after the reopen.
  EXPECT_THAT(Texts(router.Inputs()), ElementsAre("one", "f", "two"));
}

TEST_F(SerialClientTest, OutputBeforeTheFirstOpenFails) {
  auto m = Must("serial.client", SerialParams(dir_ + "/missing", "LF"));
  Error err = Out(*m).Output(Context::Background(), Value::OfBytes(B("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "serial.client port is not open");
  // The kind is looked at first.
  err = Out(*m).Output(Context::Background(), Value::OfString("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "serial.client can only output bytes");
}

TEST_F(SerialClientTest, NotATerminalIsRetried) {
  LogCapture logs;
  RecordingRouter router;
  const std::string file = dir_ + "/plain";
  testing::WriteFile(file, "not a port");
  auto m = Must("serial.client", SerialParams(file, "LF"));
  Running run(m, &router);
  EXPECT_TRUE(logs.WaitFor({"port setup error", "open " + file + ": inappropriate ioctl for device"}));
}

TEST_F(SerialClientTest, StopEndsStartWhileOpenAndWhileRetrying) {
  RecordingRouter router;
  for (const std::string& port : {pair_->A(), dir_ + "/missing"}) {
    LogCapture logs;
    auto m = Must("serial.client", SerialParams(port, "LF"));
    Running run(m, &router);
    if (port == pair_->A()) {
      ASSERT_TRUE(Eventually([&] { return !Out(*m).Output(Context::Background(), Value::OfBytes(B("."))); }));
    } else {
      ASSERT_TRUE(logs.WaitFor({"port setup error"}));
    }
    auto result = run.StopAndWait(milliseconds(1000));
    ASSERT_TRUE(result) << port << ": Start did not return after Stop";
    EXPECT_FALSE(*result);
    Error err = Out(*m).Output(Context::Background(), Value::OfBytes(B("late")));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "serial.client port is not open");
  }
}

}  // namespace
}  // namespace velmora
