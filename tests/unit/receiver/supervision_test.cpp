/*
 * Tests StationSupervision, which learns of incoming data through the LineProtocol's receive
 * handler and, on each 200 ms Step, compares the monotonic time since the last data with
 * settings.Attention. Each change between linked and lost is sent once as an mtLinkState record,
 * logged for the operator and signalled through the indicator callback; start-up counts as lost
 * until data comes. A failed send becomes error code 9 through the third callback, and if that
 * also fails both messages reach the reporter. ElapsedText shows the time since the last data as
 * hours, minutes and seconds.
 */
#include "receiver/supervision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/message_types.h"
#include "support/fake_clock.h"
#include "support/fakes.h"

namespace drv {
namespace {

constexpr uint64_t kMinute = 60000;
constexpr uint64_t kTick = 200;

class SupervisionTest : public ::testing::Test {
 protected:
  SupervisionTest() { settings.Log = false; }

  // Runs the 200 ms ticks that fit into `ms`.
  void RunTicks(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += kTick) {
      clock.Advance(kTick);
      supervision.Step();
    }
  }
  // One byte through the line protocol's receive handler is enough for the supervision to note
  // data.
  void Data() { line.SerialPortDriver1ReceivePacket(reinterpret_cast<const uint8_t*>("x"), 1); }
  std::vector<uint8_t> LinkLostFlags() const {
    std::vector<uint8_t> flags;
    // Byte 10 of the 11-byte record is the LinkLost flag, so this yields 1 for each loss sent and
    // 0 for each return.
    for (const auto& m : sent) flags.push_back(m.payload.at(10));
    return flags;
  }

  test::FakeClock clock;
  Settings settings;
  test::RecordingReporter reporter;
  // line must be declared before supervision, which is built from it; members are built in
  // declaration order.
  LineProtocol line{clock, settings, reporter};
  std::vector<test::FakeServerLink::Message> sent;
  std::vector<int32_t> error_codes;
  int indicator_changes = 0;
  // Callbacks in order: send a message, note an indicator change, write an error code.
  StationSupervision supervision{
      clock,
      settings,
      line,
      reporter,
      [this](uint32_t type, std::span<const uint8_t> payload) {
        sent.push_back({type, {payload.begin(), payload.end()}});
      },
      [this] { ++indicator_changes; },
      [this](int32_t code) { error_codes.push_back(code); }};
};

TEST(LinkStateRecordTest, BytesAreLaidOutFieldByField) {
  TLinkStateRecord record;
  record.FirstNumberByte = 0x2C;
  record.TimeStamp = 1.5;
  record.LinkLost = 1;
  // Worked bytes: the fixed 0x1F, FirstNumberByte 0x2C, then 1.5 as a little-endian IEEE double
  // (0x3FF8000000000000, so six zero bytes then F8 3F), then LinkLost 1.
  const std::array<uint8_t, 11> expected = {0x1F, 0x2C, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x01};
  EXPECT_EQ(record.Bytes(), expected);
  const TLinkStateRecord back = TLinkStateRecord::FromBytes(expected);
  EXPECT_EQ(back.Bytes(), expected);
}

TEST_F(SupervisionTest, StartUpReportsTheLossOnceAtTheFirstTick) {
  // Nothing has arrived since start, so the very first Step reports a loss, stamped with
  // clock.Now().
  supervision.Step();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, mtLinkState);
  ASSERT_EQ(sent[0].payload.size(), TLinkStateRecord::kSize);
  EXPECT_EQ(sent[0].payload[0], 0x1F);
  EXPECT_EQ(sent[0].payload[1], 0x1F);  // FirstNumber 31
  EXPECT_DOUBLE_EQ(GetDouble(&sent[0].payload[2]), clock.Now());
  EXPECT_EQ(sent[0].payload[10], 1);
  EXPECT_FALSE(supervision.StationLinkOk());
  EXPECT_EQ(indicator_changes, 1);

  // Five quiet minutes send nothing more: a loss is sent once, not once per tick.
  RunTicks(5 * kMinute);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SupervisionTest, DataRestoresTheLinkAtTheNextTick) {
  supervision.Step();
  Data();
  // The return is sent at the first Step after the data, not when the data arrives.
  RunTicks(kTick);
  EXPECT_EQ(LinkLostFlags(), (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(supervision.StationLinkOk());
  EXPECT_EQ(indicator_changes, 2);
}

TEST_F(SupervisionTest, OperatorHearsEachLossAndReturn) {
  supervision.Step();
  Data();
  RunTicks(kTick);
  // 10 min plus 200 ms of silence, one tick past the attention, gives the second loss.
  RunTicks(10 * kMinute + kTick);
  Data();
  RunTicks(kTick);
  EXPECT_EQ(reporter.log_lines, (std::vector<std::string>{
                                    "Потеряна связь со станцией: от приёмника не пришло данных с момента запуска",
                                    "Связь со станцией восстановлена",
                                    "Потеряна связь со станцией: нет данных от приёмника дольше 00:10:00",
                                    "Связь со станцией восстановлена",
                                }));
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(SupervisionTest, DataEveryNineMinutesNeverChangesTheState) {
  Data();
  for (int i = 0; i < 4; ++i) {
    // Nine minutes stays under the ten-minute attention these tests start with (the loss text
    // shows 00:10:00), so the state never leaves linked.
    RunTicks(9 * kMinute);
    Data();
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(supervision.StationLinkOk());
}

TEST_F(SupervisionTest, GapPastAttentionGivesOneLossThenOneReturn) {
  Data();
  RunTicks(10 * kMinute + kTick);
  EXPECT_EQ(LinkLostFlags(), (std::vector<uint8_t>{1}));
  RunTicks(kMinute);
  Data();
  RunTicks(kTick);
  EXPECT_EQ(LinkLostFlags(), (std::vector<uint8_t>{1, 0}));
}

struct GapCase {
  const char* name;
  DateTime attention;
  int64_t gap_minus_attention_ms;
  bool lost;
};

class SupervisionGap : public SupervisionTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(SupervisionGap, ExactlyAttentionCountsAsWithin) {
  const GapCase& c = GetParam();
  settings.Attention = c.attention;
  Data();
  // Attention is a fraction of a day, rounded to whole ms before the offset is added: 10/1440 day
  // is 600000 ms and 7/86400 day is 7000 ms.
  clock.Advance(static_cast<uint64_t>(std::llround(c.attention * kMsPerDay) + c.gap_minus_attention_ms));
  supervision.Step();
  // A gap equal to the attention still counts as linked; 1 ms more is a loss.
  EXPECT_EQ(supervision.StationLinkOk(), !c.lost);
  EXPECT_EQ(sent.size(), c.lost ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SupervisionGap,
                         ::testing::Values(GapCase{"TenMinutesLess1ms", 10.0 / 1440, -1, false},
                                           GapCase{"TenMinutesExactly", 10.0 / 1440, 0, false},
                                           GapCase{"TenMinutesPlus1ms", 10.0 / 1440, 1, true},
                                           GapCase{"TenMinutesPlus200ms", 10.0 / 1440, 200, true},
                                           GapCase{"SevenSecondsExactly", 7.0 / 86400, 0, false},
                                           GapCase{"SevenSecondsPlus1ms", 7.0 / 86400, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisionTest, RecordCarriesLowByteOfFirstNumber) {
  settings.FirstNumber = 300;
  supervision.Step();
  ASSERT_EQ(sent.size(), 1u);
  // 300 is 0x12C; the record keeps only the low byte, 0x2C.
  EXPECT_EQ(sent[0].payload[1], 0x2C);
}

TEST_F(SupervisionTest, SettingTheWallClockNeitherFakesNorHidesALoss) {
  Data();
  supervision.Step();
  // Wall time is in days: +1 then -2 leaves it a day before the last data, while the monotonic gap
  // stays at zero.
  clock.SetWallTime(clock.Now() + 1.0);
  supervision.Step();
  clock.SetWallTime(clock.Now() - 2.0);
  supervision.Step();
  EXPECT_TRUE(sent.empty());

  // Wall time now lies a day before the last data; the real silence still counts.
  RunTicks(10 * kMinute + kTick);
  ASSERT_EQ(LinkLostFlags(), (std::vector<uint8_t>{1}));
  // The record's stamp takes clock.Now(), the shifted wall time, while the loss itself was decided
  // on the monotonic gap.
  EXPECT_DOUBLE_EQ(GetDouble(&sent[0].payload[2]), clock.Now());
}

struct ElapsedCase {
  const char* name;
  uint64_t gap_ms;
  const char* text;
};

class SupervisionElapsed : public SupervisionTest, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(SupervisionElapsed, ShowsTimeSinceLastData) {
  // Before any data ElapsedText is kInitialElapsedText.
  EXPECT_STREQ(supervision.ElapsedText().c_str(), StationSupervision::kInitialElapsedText);
  Data();
  clock.Advance(GetParam().gap_ms);
  supervision.Step();
  EXPECT_EQ(supervision.ElapsedText(), GetParam().text);
}

// 5999 ms shows 00:00:05 because seconds are truncated; 86405000 ms is a day and 5 s and shows
// 00:00:05 because whole days drop out; 3723000 ms is 1 h 2 min 3 s.
INSTANTIATE_TEST_SUITE_P(Gaps, SupervisionElapsed,
                         ::testing::Values(ElapsedCase{"Nothing", 0, "00:00:00"},
                                           ElapsedCase{"FiveSeconds", 5000, "00:00:05"},
                                           ElapsedCase{"JustUnderSixSeconds", 5999, "00:00:05"},
                                           ElapsedCase{"OneDayFiveSeconds", 86405000, "00:00:05"},
                                           ElapsedCase{"HoursMinutesSeconds", 3723000, "01:02:03"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisionTest, ElapsedIgnoresTheWallClock) {
  Data();
  clock.Advance(5000);
  // The wall clock set back half a day leaves the elapsed text at the 5 s the monotonic clock
  // measured.
  clock.SetWallTime(clock.Now() - 0.5);
  supervision.Step();
  EXPECT_EQ(supervision.ElapsedText(), "00:00:05");
}

TEST_F(SupervisionTest, FailedReportWritesCodeNineAndIsNotRepeated) {
  int calls = 0;
  StationSupervision failing(
      clock, settings, line, reporter,
      [&calls](uint32_t, std::span<const uint8_t>) {
        ++calls;
        throw std::runtime_error("disk gone");
      },
      {}, [this](int32_t code) { error_codes.push_back(code); });
  failing.Step();
  failing.Step();
  // The second Step does not send again: the failed report still counts as made, so the state
  // stays lost with no further attempt.
  EXPECT_EQ(calls, 1);
  // Code 9 is written once for the failed send, and nothing reaches the reporter while writing the
  // code succeeds.
  EXPECT_EQ(error_codes, (std::vector<int32_t>{9}));
  EXPECT_FALSE(failing.StationLinkOk());
  EXPECT_TRUE(reporter.exceptions.empty());
}

TEST_F(SupervisionTest, FailedErrorListGoesToTheReporter) {
  StationSupervision failing(
      clock, settings, line, reporter,
      [](uint32_t, std::span<const uint8_t>) { throw std::runtime_error("disk gone"); }, {},
      [](int32_t) { throw std::runtime_error("error.txt locked"); });
  failing.Step();
  // When writing the error code throws too, one reporter exception carries both messages.
  ASSERT_EQ(reporter.exceptions.size(), 1u);
  EXPECT_NE(reporter.exceptions[0].find("disk gone"), std::string::npos);
  EXPECT_NE(reporter.exceptions[0].find("error.txt locked"), std::string::npos);
}

}  // namespace
}  // namespace drv
