// The tray's reading of the two links: picture, reason and balloons, look by look.
#include "app/tray_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drv {
namespace {

using Links = TrayStatus::Links;

// One observation fed to Observe, and the balloon texts and reason it must produce.
struct Look {
  Links links;
  std::vector<std::string> balloons;  // their texts, in order
  const char* reason;                 // "" while all is up
};

// The looks of a case go in order to one TrayStatus, so each result depends on the looks before
// it.
struct TrayCase {
  const char* name;
  std::vector<Look> looks;
};

// When has_server_link is false, server_up is false too, and only station_ok decides the outcome.
constexpr Links kBothUp{.station_ok = true, .has_server_link = true, .server_up = true};
constexpr Links kStationDown{.station_ok = false, .has_server_link = true, .server_up = true};
constexpr Links kServerDown{.station_ok = true, .has_server_link = true, .server_up = false};
constexpr Links kBothDown{.station_ok = false, .has_server_link = true, .server_up = false};
constexpr Links kNoServerStationUp{.station_ok = true, .has_server_link = false, .server_up = false};
constexpr Links kNoServerStationDown{.station_ok = false, .has_server_link = false, .server_up = false};

const std::string kStationDownLine = TrayStatus::kStationDown;
const std::string kServerDownLine = TrayStatus::kServerDown;

// A repeated kServerDown gives no second balloon. With both down, the reason joins the station
// line and the server line with '\n', station first. When only the station returns, only its
// balloon appears.
const TrayCase kCases[] = {
    {"LossAndReturnOfEachLinkAreTold",
     {{kBothUp, {}, ""},
      {kStationDown, {TrayStatus::kStationLost}, TrayStatus::kStationDown},
      {kBothUp, {TrayStatus::kStationBack}, ""},
      {kServerDown, {TrayStatus::kServerLost}, TrayStatus::kServerDown},
      {kServerDown, {}, TrayStatus::kServerDown},
      {kBothUp, {TrayStatus::kServerBack}, ""}}},
    {"BothLostAtOnceNamesBoth",
     {{kBothUp, {}, ""},
      {kBothDown, {TrayStatus::kStationLost, TrayStatus::kServerLost}, "Нет связи со станцией\nНет связи с сервером сообщений"},
      {kServerDown, {TrayStatus::kStationBack}, TrayStatus::kServerDown}}},
    // The start-up loss of the station (nothing came since the start) and a server absent at
    // start are no news: no balloon, neither then nor when they come.
    {"StateAtTheFirstLookIsNoNews",
     {{kBothDown, {}, "Нет связи со станцией\nНет связи с сервером сообщений"},
      {kBothUp, {}, ""},
      {kStationDown, {TrayStatus::kStationLost}, TrayStatus::kStationDown}}},
    {"WithoutServerLinkOnlyTheStationCounts",
     {{kNoServerStationUp, {}, ""},
      {kNoServerStationDown, {TrayStatus::kStationLost}, TrayStatus::kStationDown},
      {kNoServerStationUp, {TrayStatus::kStationBack}, ""}}},
};

class TrayStatusTest : public ::testing::TestWithParam<TrayCase> {};

// A fresh TrayStatus is made per case; SCOPED_TRACE numbers the looks from 1 so a failure names
// the look.
TEST_P(TrayStatusTest, PictureReasonAndBalloonsFollowTheLinks) {
  TrayStatus tray;
  int look_number = 0;
  for (const Look& look : GetParam().looks) {
    SCOPED_TRACE(++look_number);
    std::vector<std::string> texts;
    for (const TrayStatus::Balloon& balloon : tray.Observe(look.links)) {
      EXPECT_EQ(balloon.title, TrayStatus::kBalloonTitle);
      // warning must be set exactly when the text begins with the word checked here, and every
      // balloon carries kBalloonTitle.
      EXPECT_EQ(balloon.warning, balloon.text.find("Потеряна") == 0) << balloon.text;
      texts.push_back(balloon.text);
    }
    EXPECT_EQ(texts, look.balloons);
    EXPECT_EQ(tray.Reason(), look.reason);
    // AllUp must agree with an empty reason on every look.
    EXPECT_EQ(tray.AllUp(), std::string(look.reason).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TrayStatusTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drv
