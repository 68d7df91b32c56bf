// What the operator window shows for each state, whatever toolkit draws it.
#include "app/operator_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/backlog_monitor.h"
#include "support/fake_clock.h"
#include "support/fake_serial_device.h"
#include "support/fakes.h"
#include "support/hanging_files.h"
#include "support/driver_on_fakes.h"
#include "support/temp_dir.h"

namespace drv {
namespace {

// A skin that only records what it was told.
class RecordingSkin : public OperatorSkin {
 public:
  // Draw ORs the part bits into drawn, so a test can ask whether a part was drawn at any point
  // since the skin was made.
  void Draw(const OperatorScreen&, unsigned parts) override { drawn |= parts; }
  void AppendLogLine(const std::string& line) override { log.push_back(line); }
  void ShowBalloon(const TrayStatus::Balloon& balloon) override { balloons.push_back(balloon.text); }

  unsigned drawn = 0;
  std::vector<std::string> log;
  std::vector<std::string> balloons;
};

class ScriptedDialogs : public OperatorDialogs {
 public:
  // Records the password the dialog was asked with and returns the preset answer. That answer is
  // cancelled unless the test sets another.
  int AskPassword(const std::string& close_password) override {
    asked_with = close_password;
    return answer;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }

  int answer = PortControlsView::kPasswordCancelled;
  std::string asked_with;
  std::vector<std::string> messages;
};

class OperatorViewTest : public ::testing::Test {
 protected:
  RecordingSkin skin;
  // Members are built in declaration order, so skin exists before view is constructed from it.
  OperatorView view{skin};
};

TEST(Cp1251, EveryByteSurvivesTheRoundTripAndCyrillicIsUtf8) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  // All 256 byte values go to UTF-8 and come back unchanged, so no byte value is lost in either
  // direction.
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
  const struct { std::string cp1251; std::string utf8; } rows[] = {
      {"\xcf\xee\xf1\xf2 2", "Пост 2"},
      {"\xa8\xb8\xb9", "Ёё№"},
      {"COM3", "COM3"},
      {"", ""},
  };
  // Each row is checked both ways, including the empty string, which must stay empty.
  for (const auto& row : rows) {
    EXPECT_EQ(Cp1251ToUtf8(row.cp1251), row.utf8);
    EXPECT_EQ(Utf8ToCp1251(row.utf8), row.cp1251);
  }
  EXPECT_EQ(Utf8ToCp1251("a€中b"), "a\x88?b");    // the euro has a place, the ideograph none
  EXPECT_EQ(Utf8ToCp1251("x\xd0"), "x?");          // a broken sequence
}

TEST(Utf8Text, CountsAndCutsWholeCharacters) {
  // Counting and cutting go by UTF-8 characters, not bytes. The six characters take more than six
  // bytes, a cut of 3 keeps three letters, a cut past the end keeps all, and 0 gives empty.
  EXPECT_EQ(Utf8Length("Пост 2"), 6u);
  EXPECT_EQ(Utf8Left("Пост 2", 3), "Пос");
  EXPECT_EQ(Utf8Left("Пост", 10), "Пост");
  EXPECT_EQ(Utf8Left("Пост", 0), "");
}

// Phase -> stripe columns; a column above 16 wraps back by 16.
TEST(IndicatorLookTest, StripesFollowThePhaseAndColourTheLink) {
  const struct { int phase; std::array<int, 5> columns; } rows[] = {
      {0, {0, 1, 2, 3, 4}},       {1, {1, 2, 3, 4, 5}},         {12, {12, 13, 14, 15, 16}},
      {13, {13, 14, 15, 16, 1}}, {14, {14, 15, 16, 1, 2}},    {16, {16, 1, 2, 3, 4}},
  };
  for (const auto& row : rows) {
    // For example, phase 14 gives 14, 15 and 16, and then 17 and 18 wrap to 1 and 2.
    EXPECT_EQ(LookOfIndicator(true, row.phase).stripe_columns, row.columns) << row.phase;
  }
  // The link flag picks the colour: up is green, down is red.
  EXPECT_EQ(LookOfIndicator(true, 3).colour, kIndicatorGreen);
  EXPECT_EQ(LookOfIndicator(false, 3).colour, kIndicatorRed);
}

TEST(IndicatorLookTest, PixelsShowFrameAndStripesOnWhite) {
  const IndicatorPixels pixels = PaintIndicatorPixels(false, 14);
  // The pixels form a 16 by 16 grid stored row by row, so x, y sits at index y * 16 + x.
  auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * 16 + x)]; };
  // Frame rows 3-4 and 13-14, columns 0-1 and 14-15; nothing above row 3 or below row 14.
  const struct { int x, y; Rgb colour; } rows[] = {
      {7, 2, kIndicatorWhite}, {7, 3, kIndicatorRed},  {7, 4, kIndicatorRed},  {7, 5, kIndicatorWhite},
      {7, 13, kIndicatorRed},  {7, 14, kIndicatorRed}, {7, 15, kIndicatorWhite}, {0, 8, kIndicatorRed},
      {1, 8, kIndicatorRed},   {15, 8, kIndicatorRed}, {0, 0, kIndicatorWhite},
      // stripes of phase 14: columns 14, 15, (16), 1, 2 from row 5 to 11
      {2, 5, kIndicatorRed},   {2, 11, kIndicatorRed}, {2, 12, kIndicatorWhite}, {3, 8, kIndicatorWhite},
  };
  // Column 2 is a stripe from row 5 to 11 but is white at row 12. Column 3 is no stripe for phase
  // 14, so it is white at mid-height.
  for (const auto& row : rows) EXPECT_EQ(at(row.x, row.y), row.colour) << row.x << "," << row.y;
}

TEST(MessageDialogGeometryTest, GrowsTenPixelsPerCharacterWithTheButtonCentred) {
  const struct { int length, width, button_left; } rows[] = {
      {21, 210, 69},  // "Не правильный пароль."
      {15, 150, 39},  // "Порт уже занят!"
      {39, 390, 159},
      {5, 50, -11},   // integer part, towards zero
      {0, 0, -36},
  };
  for (const auto& row : rows) {
    // Width is ten pixels per character. The rows fit a button left of width / 2 - 36: 21
    // characters give 210 and 105 - 36 = 69, and 0 characters give -36.
    const MessageDialogGeometry g = ComputeMessageDialogGeometry(row.length);
    EXPECT_EQ(g.dialog_width, row.width);
    // The label always starts at 2 and is as wide as the dialog.
    EXPECT_EQ(g.label_left, 2);
    EXPECT_EQ(g.label_width, row.width);
    EXPECT_EQ(g.button_left, row.button_left) << row.length;
  }
}

TEST(ClosePasswordTest, OnlyTheExactEntryOpens) {
  const struct { const char* password; const char* entered; int result; } rows[] = {
      {"48213", "48213", PortControlsView::kPasswordOk},   {"48213", "4821", PortControlsView::kPasswordWrong},
      {"48213", "", PortControlsView::kPasswordWrong},     {"48213", "48214", PortControlsView::kPasswordWrong},
      {"", "", PortControlsView::kPasswordOk},             {"", "123", PortControlsView::kPasswordOk},
  };
  // Only an exact match opens. An empty close password accepts any entry, even a non-empty one.
  for (const auto& row : rows) EXPECT_EQ(CheckClosePassword(row.password, row.entered), row.result) << row.entered;

  EXPECT_TRUE(AnswerCloseRequest(PortControlsView::kPasswordOk).close);
  const CloseAnswer wrong = AnswerCloseRequest(PortControlsView::kPasswordWrong);
  // A wrong password keeps the window open and brings a message. A cancelled dialog keeps it open
  // with no message.
  EXPECT_FALSE(wrong.close);
  EXPECT_EQ(wrong.message, "Не правильный пароль.");
  const CloseAnswer cancelled = AnswerCloseRequest(PortControlsView::kPasswordCancelled);
  EXPECT_FALSE(cancelled.close);
  EXPECT_EQ(cancelled.message, "");
}

TEST(TrayHintTest, TitleProblemsBacklogAtMost127Characters) {
  // The 200-character caption pushes the hint past the limit. The expected hint is title plus
  // caption cut to 127 characters, so the problem line that would follow is lost entirely.
  const std::string long_caption(200, 'x');
  const struct {
    std::string tail;
    std::vector<std::string> problems;
    std::string backlog;
    std::string hint;
  } rows[] = {
      {"", {}, "", "Драйвер - ПКС Ларна"},
      {" - Пост 2", {}, "", "Драйвер - ПКС Ларна - Пост 2"},
      {" - Пост 2", {"Нет связи со станцией", "Нет связи с сервером сообщений"}, "Очередь: файлов 3",
       "Драйвер - ПКС Ларна - Пост 2\nНет связи со станцией\nНет связи с сервером сообщений\nОчередь: файлов 3"},
      {"", {}, "Очередь: файлов 3", "Драйвер - ПКС Ларна\nОчередь: файлов 3"},
      {" - " + long_caption, {"Нет связи со станцией"}, "", Utf8Left("Драйвер - ПКС Ларна - " + long_caption, 127)},
  };
  for (const auto& row : rows) {
    const std::string hint = ComposeTrayHint(row.tail, row.problems, row.backlog);
    EXPECT_EQ(hint, row.hint);
    // The limit is counted in characters, not bytes.
    EXPECT_LE(Utf8Length(hint), kTrayHintMaxChars);
  }
  // Cut from the end: the 127 characters are the first ones.
  const std::string cut = ComposeTrayHint(" - Пост", std::vector<std::string>(10, "Нет связи с сервером сообщений"), "");
  EXPECT_EQ(Utf8Length(cut), 127u);
  // rfind at 0 is a prefix check: the kept text begins with the captioned title and the first
  // problem line.
  EXPECT_EQ(cut.rfind("Драйвер - ПКС Ларна - Пост\nНет связи", 0), 0u);
}

TEST(OperatorLogTest, KeepsTheNewestLines) {
  OperatorLog log;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < OperatorLog::kMaxLines + 5; ++i) dropped += log.Append("line " + std::to_string(i));
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(log.lines().size(), OperatorLog::kMaxLines);
  EXPECT_EQ(log.lines().front(), "line 5");
  EXPECT_EQ(log.lines().back(), "line " + std::to_string(OperatorLog::kMaxLines + 4));
}

TEST_F(OperatorViewTest, StartsWithTheWindowsOwnTexts) {
  // A fresh view already holds its titles, the status page and disabled port controls before any
  // call is made.
  const OperatorScreen& s = view.screen();
  EXPECT_EQ(s.window_title, "Драйвер ПКС Ларна");
  EXPECT_EQ(s.band_title, "КПО Миреол 2008 - Драйвер ПКС Ларна");
  EXPECT_EQ(s.tray_hint, "Драйвер - ПКС Ларна");
  EXPECT_EQ(s.page, OperatorPage::kStatus);
  EXPECT_EQ(s.elapsed_text, "Время с последнего сообщения");
  EXPECT_EQ(s.run_caption, "Остановить");
  EXPECT_FALSE(s.port_controls_enabled);
  EXPECT_TRUE(s.station.drawn);
  EXPECT_FALSE(s.server.drawn);  // empty until a server link draws it
  EXPECT_FALSE(s.tray_links_down);
  EXPECT_FALSE(s.hidden);
}

TEST_F(OperatorViewTest, CaptionIsAppendedOnceToTitleBandAndTrayHint) {
  // An empty suffix changes nothing. The first non-empty suffix is added after a dash, and a later
  // one is ignored.
  view.SetCaptionSuffix("");
  EXPECT_EQ(view.screen().window_title, "Драйвер ПКС Ларна");
  view.SetCaptionSuffix("Пост 2");
  view.SetCaptionSuffix("again");
  EXPECT_EQ(view.screen().window_title, "Драйвер ПКС Ларна - Пост 2");
  EXPECT_EQ(view.screen().band_title, "КПО Миреол 2008 - Драйвер ПКС Ларна - Пост 2");
  EXPECT_EQ(view.screen().tray_hint, "Драйвер - ПКС Ларна - Пост 2");
  // The kTitles bit shows that the skin was asked to redraw the titles.
  EXPECT_TRUE(skin.drawn & OperatorSkin::kTitles);
}

TEST_F(OperatorViewTest, TrayHintFollowsLinksPortAndBacklog) {
  view.SetCaptionSuffix("Пост 2");
  const struct {
    bool down;
    const char* reason;
    const char* backlog;
    bool retrying;
    const char* hint;
  } rows[] = {
      {false, "", kBacklogEmptyText, false, "Драйвер - ПКС Ларна - Пост 2"},
      {false, "", "Очередь: файлов 3", false, "Драйвер - ПКС Ларна - Пост 2\nОчередь: файлов 3"},
      {true, "Нет связи со станцией\nНет связи с сервером сообщений", "Очередь: файлов 3", false,
       "Драйвер - ПКС Ларна - Пост 2\nНет связи со станцией\nНет связи с сервером сообщений\nОчередь: файлов 3"},
      {false, "ignored while all is up", kBacklogEmptyText, false, "Драйвер - ПКС Ларна - Пост 2"},
      {true, "Нет связи со станцией", kBacklogEmptyText, true,
       "Драйвер - ПКС Ларна - Пост 2\nНет связи со станцией\nПорт COM3 недоступен"},
  };
  for (const auto& row : rows) {
    // The rows run in order on one view, so each row sets all three inputs again. The reason
    // counts only while the links are down, the empty-backlog text adds no line, and the text of a
    // retrying port follows the problems.
    view.SetTrayLinksDown(row.down, row.reason);
    view.SetBacklogText(row.backlog);
    view.SetPortRetrying(row.retrying, "Порт COM3 недоступен");
    EXPECT_EQ(view.screen().tray_links_down, row.down);
    EXPECT_EQ(view.screen().backlog_text, row.backlog);
    EXPECT_EQ(view.screen().tray_hint, row.hint);
  }
}

TEST_F(OperatorViewTest, PagesAndMinimising) {
  view.ShowPage(1);
  EXPECT_EQ(view.screen().page, OperatorPage::kSetup);
  // An index with no page leaves the current page as it is.
  view.ShowPage(7);
  EXPECT_EQ(view.screen().page, OperatorPage::kSetup);
  view.ShowPage(0);
  EXPECT_EQ(view.screen().page, OperatorPage::kStatus);

  // With a tray, minimising hides the window and returns true, and Restored shows it again.
  EXPECT_FALSE(view.Minimised(false));  // without a tray the window stays reachable
  EXPECT_FALSE(view.screen().hidden);
  EXPECT_TRUE(view.Minimised(true));
  EXPECT_TRUE(view.screen().hidden);
  view.Restored();
  EXPECT_FALSE(view.screen().hidden);
}

TEST_F(OperatorViewTest, LogLinesReachTheSkinAndTheCap) {
  view.AppendLog("10.12.2024 13:44:01 Соединение установлено");
  // The line reaches the skin and the view's own capped log.
  EXPECT_EQ(skin.log, std::vector<std::string>{"10.12.2024 13:44:01 Соединение установлено"});
  EXPECT_EQ(view.log().lines().size(), 1u);
}

TEST_F(OperatorViewTest, PortListKeepsItsTextAndNamesStayWindows1251) {
  // The view is driven through its PortControlsView base, the same way the port controls see it.
  PortControlsView& port = view;
  port.SetPortListText("COM12");
  port.SelectFirstPortEntry();  // empty list: the text stays
  EXPECT_EQ(port.PortListText(), "COM12");
  port.SetPortList({"COM1", "COM3"});
  // Filling the list leaves the box text alone; only selecting the first entry replaces it.
  EXPECT_EQ(port.PortListText(), "COM12");
  port.SelectFirstPortEntry();
  EXPECT_EQ(port.PortListText(), "COM1");
  // Picking index 1 takes the second entry, and index 2 lies past the list and changes nothing.
  view.PortEntryPicked(1);
  EXPECT_EQ(port.PortListText(), "COM3");
  view.PortEntryPicked(2);  // no such entry
  EXPECT_EQ(port.PortListText(), "COM3");

  port.SetPortListText("\xcf\xee\xf0\xf2");  // "Порт" in Windows-1251
  // Text set from the port side is Windows-1251, and the screen shows it as UTF-8. An operator
  // edit arrives as UTF-8 and reads back as Windows-1251.
  EXPECT_EQ(view.screen().port_list_text, "Порт");
  view.PortListTextEdited("Ком");
  EXPECT_EQ(port.PortListText(), "\xca\xee\xec");
}

TEST_F(OperatorViewTest, RunCaptionDecidesTheStateAndRetryingKeepsTheStopOffer) {
  PortControlsView& port = view;
  const struct {
    const char* caption;
    bool retrying;
    PortRunState state;
    const char* state_text;
  } rows[] = {
      {kRunCaptionStart, false, PortRunState::kStopped, ""},
      {kRunCaptionStop, false, PortRunState::kRunning, ""},
      {kRunCaptionStop, true, PortRunState::kRetrying, "Порт COM3 недоступен"},
      {kRunCaptionStart, false, PortRunState::kStopped, ""},
  };
  for (const auto& row : rows) {
    // The caption alone gives stopped or running. Retrying under the stop caption shows the
    // retrying state and its text, and the last row checks that the text clears on return to
    // stopped.
    port.SetRunCaption(row.caption);
    view.SetPortRetrying(row.retrying, "Порт COM3 недоступен");
    EXPECT_EQ(port.RunCaption(), row.caption);
    EXPECT_EQ(view.screen().port_state, row.state) << row.caption << row.retrying;
    EXPECT_EQ(view.screen().port_state_text, row.state_text);
  }
}

TEST_F(OperatorViewTest, DialogsAskWithTheShownPassword) {
  PortControlsView& port = view;
  EXPECT_EQ(port.AskPassword(), PortControlsView::kPasswordCancelled);  // no dialogs: refused
  ScriptedDialogs dialogs;
  dialogs.answer = PortControlsView::kPasswordOk;
  view.SetDialogs(&dialogs);
  view.SetClosePassword("48213");
  // With dialogs set, AskPassword passes them the close password given to the view and returns
  // their answer.
  EXPECT_EQ(port.AskPassword(), PortControlsView::kPasswordOk);
  EXPECT_EQ(dialogs.asked_with, "48213");
  port.ShowMessage(kPortBusyText);
  EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Порт уже занят!"});
}

TEST(HeadlessStartTextTest, SaysHowThePortAndTheServerLinkStarted) {
  // The port is reported as open, not open or not set, depending on whether it was tried and
  // opened. The flag after the state turns the server link on or off.
  EXPECT_EQ(HeadlessStartText("1.2.3.4", "COM1", {.port_tried = true, .port_open = true}, true),
            "drvlarna 1.2.3.4 работает без окна: порт COM1 открыт, связь с сервером включена");
  EXPECT_EQ(HeadlessStartText("1.2.3.4", "COM7", {.port_tried = true, .port_retrying = true}, false),
            "drvlarna 1.2.3.4 работает без окна: порт COM7 не открыт, связь с сервером выключена");
  EXPECT_EQ(HeadlessStartText("1.2.3.4", "COM255", {}, true),
            "drvlarna 1.2.3.4 работает без окна: порт COM255 не задан, связь с сервером включена");
}

TEST(OperatorLogFileTest, WritesWindows1251LinesAndTellsAFailureOncePerRun) {
  test::TempDir dir;
  test::RecordingReporter reporter;
  OperatorLogFile file(MachineFiles(), dir.Path(kOperatorLogFileName), reporter);
  file.Append("10.12.2024 13:44:01 Соединение установлено");
  std::ifstream in(dir.Path(kOperatorLogFileName), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The timestamp is ASCII, so only the message bytes change. Each line ends in CRLF.
  EXPECT_EQ(written, "10.12.2024 13:44:01 " + Utf8ToCp1251("Соединение установлено") + "\r\n");

  const std::string blocked_path = dir.Path("blocked/" + std::string(kOperatorLogFileName));
  // The blocked folder does not exist yet, so these appends fail.
  OperatorLogFile blocked(MachineFiles(), blocked_path, reporter);
  const std::size_t before = reporter.exceptions.size();
  const std::size_t lines_before = reporter.log_lines.size();
  blocked.Append("one");
  blocked.Append("two");
  // Two failing appends give a single exception report.
  EXPECT_EQ(reporter.exceptions.size(), before + 1);
  // Told in the operator log once, and when the file takes lines again.
  std::filesystem::create_directory(dir.Path("blocked"));
  blocked.Append("three");
  blocked.Append("four");
  ASSERT_EQ(reporter.log_lines.size(), lines_before + 2);
  // The failure line starts with the path and a colon. The recovery line counts one repeat,
  // matching the second failed append.
  EXPECT_EQ(reporter.log_lines[lines_before].rfind("Не удалось записать журнал оператора " + blocked_path + ": ", 0), 0u);
  EXPECT_EQ(reporter.log_lines[lines_before + 1],
            "Журнал оператора снова записывается: " + blocked_path + " (повторялось 1 раз)");
}

// With a writer of its own the caller never waits for a hung disk; the lines follow in order
// when it returns, and lines past the writer's bound are dropped and counted in the file.
TEST(OperatorLogFileTest, AHungDiskHoldsUpNoCallerAndLinesPastTheBoundAreCounted) {
  test::TempDir dir;
  test::RecordingReporter reporter;
  test::FakeClock clock;
  test::HangingFiles files(MachineFiles());
  {
    OperatorLogFile file(files, dir.Path(kOperatorLogFileName), reporter);
    // 2 is the writer's bound, the number of lines it holds while a write is stuck.
    file.WriteOnOwnThread(clock, 2);
    files.Hang();
    file.Append("1");
    // Waiting until the writer is stuck inside the hung call makes it certain which lines queue
    // behind it.
    ASSERT_TRUE(files.WaitStuck());
    for (int n = 2; n <= 5; ++n) file.Append(std::to_string(n));
    // Append returned while the write hangs, and nothing has reached the disk yet.
    EXPECT_FALSE(std::filesystem::exists(dir.Path(kOperatorLogFileName)));
    files.Return();
  }
  // The file is read after the block ends, so the writer is torn down first.
  std::ifstream in(dir.Path(kOperatorLogFileName), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "1\r\n" + Utf8ToCp1251(OperatorOutputDroppedText(2)) + "\r\n2\r\n3\r\n");
  EXPECT_EQ(OperatorOutputDroppedText(2), "Вывод не успевал за журналом: пропущено строк: 2");
}

// The view fed by a driver without a server link (no thread), as the window's owner feeds it.
class DriverViewTest : public OperatorViewTest, public test::DriverOnFakes {
 protected:
  void Start(const std::string& ini) {
    // The order matters: the driver must start before PortControls is built on it, and ShowStart
    // takes both the start state and those controls.
    MakeDriver(ini);
    view.SetStationIndicator(true, 0);
    const Driver::StartState state = driver->Start();
    controls = std::make_unique<PortControls>(*driver, view, reporter);
    view.ShowStart(*driver, state, *controls);
  }
  void TearDown() override {
    // Only a driver made by Start is asked to stop.
    if (driver) driver->RequestStop();
  }

  std::unique_ptr<PortControls> controls;
};
TEST_F(DriverViewTest, StartShowsPasswordCaptionStartTimeAndThePortGroup) {
  const struct {
    const char* com_port;
    const char* caption;
    bool enabled;
    const char* list_text;
  } rows[] = {
      {"COM3", kRunCaptionStop, false, "COM3"},
      {"COM255", kRunCaptionStart, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.com_port);
    // Each row builds its own skin, view and driver, so no state carries over from the previous
    // row.
    RecordingSkin fresh_skin;
    OperatorView fresh{fresh_skin};
    // The ini is written in binary with CRLF line endings, and the caption is in Windows-1251.
    std::ofstream(dir.Path("drvlarna.ini"), std::ios::binary)
        << "[port]\r\nComPort=" << row.com_port << "\r\n[main]\r\nSendK8=0\r\nCaption=\xcf\xee\xf1\xf2 2\r\n";
    Driver core(DriverDeps{.clock = clock, .serial_device = device, .poll_timer = timer, .reporter = reporter,
                           .link_observer = observer, .make_connection = [] { return std::unique_ptr<TcpConnection>(); },
                           .sleep_ms = {}, .work_dir = dir.Path()});
    const Driver::StartState state = core.Start();
    PortControls port(core, fresh, reporter);
    fresh.ShowStart(core, state, port);
    const OperatorScreen& s = fresh.screen();
    EXPECT_EQ(s.close_password, core.ClosePassword());
    EXPECT_EQ(s.close_password.size(), 5u);
    EXPECT_EQ(s.window_title, "Драйвер ПКС Ларна - Пост 2");
    EXPECT_EQ(s.tray_hint, "Драйвер - ПКС Ларна - Пост 2");
    EXPECT_FALSE(s.start_time.empty());
    EXPECT_FALSE(s.server.drawn);  // no server link: the indicator stays empty
    EXPECT_EQ(s.page, OperatorPage::kStatus);
    // COM3 opens, so the caption offers stop and the controls are disabled. COM255 is expected to
    // leave the port unset, with the start caption, enabled controls and an empty box.
    EXPECT_EQ(s.run_caption, row.caption);
    EXPECT_EQ(s.port_controls_enabled, row.enabled);
    EXPECT_EQ(s.port_list_text, row.list_text);
    EXPECT_TRUE(s.port_entries.empty());
    core.RequestStop();
    // This resets the shared fake device before the next row opens it again.
    device.open = false;
  }
}

TEST_F(DriverViewTest, TickShowsStationLossAndARetriedPortInTheTray) {
  Start("[port]\r\nComPort=COM3\r\n[main]\r\nSendK8=0\r\n");
  ASSERT_EQ(view.screen().run_caption, kRunCaptionStop);

  // Nothing has come since the start: the first tick finds the station lost.
  driver->Timer2Tick();
  view.ShowTick(*driver);
  EXPECT_NE(view.screen().elapsed_text, "Время с последнего сообщения");
  EXPECT_TRUE(view.screen().tray_links_down);
  EXPECT_EQ(view.screen().tray_hint, "Драйвер - ПКС Ларна\nНет связи со станцией");
  // The tray hint changes, but no balloon appears.
  EXPECT_TRUE(skin.balloons.empty());  // the state at the first look is no news

  device.fail_open = true;
  // With reopening set to fail, losing the device moves the port into retrying, while the caption
  // still offers stop.
  driver->PortDeviceLost();
  view.ShowTick(*driver);
  EXPECT_EQ(view.screen().port_state, PortRunState::kRetrying);
  EXPECT_EQ(view.screen().run_caption, kRunCaptionStop);
  EXPECT_EQ(view.screen().port_state_text, "Порт COM3 потерян, повторное открытие каждые 5 с.");
  EXPECT_EQ(view.screen().tray_hint,
            "Драйвер - ПКС Ларна\nНет связи со станцией\nПорт COM3 потерян, повторное открытие каждые 5 с.");

  device.fail_open = false;
  // Advancing 5000 ms reaches the five-second retry, so the recovery tick reopens the port. The
  // port line leaves the hint, but the station loss stays.
  clock.Advance(5000);
  driver->port_recovery().Tick();
  view.ShowTick(*driver);
  EXPECT_EQ(view.screen().port_state, PortRunState::kRunning);
  EXPECT_EQ(view.screen().port_state_text, "");
  EXPECT_EQ(view.screen().tray_hint, "Драйвер - ПКС Ларна\nНет связи со станцией");
}

}  // namespace
}  // namespace drv
