/*
 * Checks the main window form on its own, with no driver behind it: the names, classes, places,
 * texts and fonts of its controls; how the tray icon and its hint are built from the caption, the
 * link state and the backlog line; the paired page buttons; the log memo's line cap and wrapping;
 * closing, which stays only a request until forced; minimising with and without a tray; and the
 * port list and the signals its controls emit. Most tests use the fixture's fresh form. Tests that
 * need a shown window or a clean caption build their own TForm1.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "gui/indicator_painter.h"
#include "gui/main_window.h"

namespace drv {
namespace {

// Each test gets a newly built form. Find adds a failure naming the missing child but still
// returns null, so the checks that use the pointer depend on the child being found.
class MainWindowTest : public ::testing::Test {
 protected:
  template <typename T>
  T* Find(const char* name) {
    T* widget = form.findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Reads whichever text the widget type carries: a label's text, a button's text or a group box's
  // title. Any other object, or no object at all, gives an empty string.
  QString Text(const char* name) {
    QObject* object = form.findChild<QObject*>(name);
    if (auto* label = qobject_cast<QLabel*>(object)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(object)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(object)) return group->title();
    return QString();
  }
  // Tray menu actions are looked up by object name inside AdvPopupMenu1, the menu the tray icon
  // uses.
  QAction* Action(const char* name) { return Find<QMenu>("AdvPopupMenu1")->findChild<QAction*>(name); }

  TForm1 form;
};

struct ControlCase {
  const char* name;
  const char* class_name;
  const char* text;  // nullptr: no text to check
  int left, top, width, height;  // width/height -1: sized by its text
};

// Places are in pixels relative to the "Default" page. Image2 and Image3 are fixed 16x16 labels
// with empty text. Memo1's text is not checked.
const ControlCase kControls[] = {
    {"Label5", "QLabel", "Контроль связи со станцией", 11, 11, -1, -1},
    {"Image2", "QLabel", "", 161, 10, 16, 16},
    {"Label16", "QLabel", "Время с последнего сообщения", 183, 11, -1, -1},
    {"Label17", "QLabel", "Связь с сервером сообщений", 262, 13, -1, -1},
    {"Image3", "QLabel", "", 419, 12, 16, 16},
    {"Label9", "QLabel", "Дата и время запуска", 10, 38, -1, -1},
    {"Label10", "QLabel", "", 127, 38, -1, -1},
    {"Label12", "QLabel", "Пароль для закрытия", 10, 66, -1, -1},
    {"Label13", "QLabel", "", 127, 66, -1, -1},
    {"Memo1", "QPlainTextEdit", nullptr, 7, 85, 432, 100},
    {"Button1", "QPushButton", "Тест", 364, 34, 75, 19},
};

TEST_F(MainWindowTest, StatusPageControlsHaveTheirNamesTextsAndPlaces) {
  auto* page = Find<QWidget>("Default");
  // SCOPED_TRACE puts the control's name on every failure. The ASSERT ends the test at the first
  // missing control.
  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    auto* widget = page->findChild<QWidget*>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_STREQ(widget->metaObject()->className(), c.class_name);
    if (c.text != nullptr) {
      EXPECT_EQ(Text(c.name), QString(c.text));
    }
    EXPECT_EQ(widget->pos(), QPoint(c.left, c.top));
    // Only fixed-size rows are checked for size. Rows sized by their text carry -1 and are
    // skipped.
    if (c.width >= 0) {
      EXPECT_EQ(widget->size(), QSize(c.width, c.height));
    }
  }
}

// The value labels first get their widest expected texts. Each caption's x plus its text's advance
// must not pass the x of the control on its right. For example, Label5 at 11 must end by 161,
// where Image2 starts. Label10's limit is 447, the window's width.
TEST_F(MainWindowTest, CaptionsFitBeforeTheirRightNeighbours) {
  form.SetElapsedText("23:59:59");
  form.SetStartTime("31.12.2024 23:59:59");
  const struct { const char* name; int limit; } fits[] = {
      {"Label5", 161}, {"Label16", 262}, {"Label17", 419}, {"Label9", 127}, {"Label12", 127},
      {"Label10", 447}};
  for (const auto& f : fits) {
    auto* label = Find<QLabel>(f.name);
    EXPECT_LE(label->x() + label->fontMetrics().horizontalAdvance(label->text()), f.limit) << f.name;
  }
}

// The size is set in pixels, not points, so the face's width does not change with the screen's
// DPI.
QFont PixelFont(const char* family, int pixels) {
  QFont font(family);
  font.setPixelSize(pixels);
  return font;
}

// A label left of an indicator keeps its place and its whole text fits between its left
// edge and the indicator, uncut, whichever font the machine resolves: the window's own, and
// faces wider than it (a machine without the condensed face, a larger size).
TEST_F(MainWindowTest, LabelsLeftOfTheIndicatorsFitTheirRoomInAnyFont) {
  // These places are the same ones kControls expects.
  const struct { const char* label; const char* indicator; QPoint place; } pairs[] = {
      {"Label5", "Image2", {11, 11}}, {"Label17", "Image3", {262, 13}}};
  // The form's own font comes first, then wider faces and sizes.
  const QFont fonts[] = {form.font(), PixelFont("DejaVu Sans", 11), PixelFont("DejaVu Sans", 13),
                         PixelFont("DejaVu Serif", 12)};
  for (const QFont& font : fonts) {
    SCOPED_TRACE(font.toString().toStdString());
    form.setFont(font);
    for (const auto& pair : pairs) {
      SCOPED_TRACE(pair.label);
      auto* label = Find<QLabel>(pair.label);
      auto* indicator = Find<QLabel>(pair.indicator);
      // The width is measured with the label's font as read back after setFont, so the font the
      // label really uses is the one measured.
      const int text_width = QFontMetrics(label->font()).horizontalAdvance(label->text());
      EXPECT_EQ(label->pos(), pair.place);
      // The text must fit the room between the label and its indicator, which is 150 px for Label5
      // (161 - 11). The label's box must be at least as wide as its text, must end before the
      // indicator, and must be at least one line high.
      EXPECT_LE(text_width, indicator->x() - label->x());
      EXPECT_GE(label->width(), text_width) << "the text would be cut";
      EXPECT_LE(label->x() + label->width(), indicator->x()) << "the label would lie under the indicator";
      EXPECT_GE(label->height(), QFontMetrics(label->font()).height()) << "the text would be cut";
    }
  }
}

TEST_F(MainWindowTest, WindowFrameTitlesAndSetupPage) {
  EXPECT_EQ(form.objectName(), "Form1");
  // Equal minimum and maximum sizes keep the window at 447x332.
  EXPECT_EQ(form.size(), QSize(447, 332));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.windowTitle(), "Драйвер ПКС Ларна");
  EXPECT_FALSE(form.windowIcon().isNull());
  auto* band = Find<QLabel>("AdvToolBarPager1");
  EXPECT_EQ(band->geometry(), QRect(0, 0, 447, 57));
  EXPECT_EQ(band->text(), "КПО Миреол 2008 - Драйвер ПКС Ларна");
  EXPECT_EQ(form.TrayIcon()->objectName(), "TrayIcon1");
  EXPECT_EQ(form.TrayIcon()->toolTip(), "Драйвер - ПКС Ларна");
  EXPECT_EQ(form.TrayIcon()->contextMenu(), Find<QMenu>("AdvPopupMenu1"));

  const auto actions = Find<QMenu>("AdvPopupMenu1")->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->objectName(), "N4");
  EXPECT_EQ(actions[0]->text(), "Восстановить");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->objectName(), "N6");
  EXPECT_EQ(actions[2]->text(), "Закрыть");

  auto* memo = Find<QPlainTextEdit>("Memo1");
  EXPECT_TRUE(memo->isReadOnly());
  // Memo1 keeps at most 10000 lines. The log test below uses kMemoMaxLines.
  EXPECT_EQ(memo->maximumBlockCount(), 10000);
  EXPECT_TRUE(Find<QWidget>("Button1")->isHidden());
  // The server indicator has no picture until one is set.
  EXPECT_TRUE(Find<QLabel>("Image3")->pixmap().isNull());  // no server link drawn yet

  auto* notebook = Find<QStackedWidget>("Notebook1");
  ASSERT_EQ(notebook->count(), 2);
  EXPECT_EQ(notebook->widget(0)->objectName(), "Default");
  EXPECT_EQ(notebook->widget(1)->objectName(), "setup");
  EXPECT_EQ(Text("AdvGlowButton28"), "Состояние");
  EXPECT_EQ(Text("AdvGlowButton47"), "Настройки");

  auto* setup = notebook->widget(1);
  auto* group = setup->findChild<QGroupBox*>("AdvGroupBox1");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), "Com порт");
  auto* list = group->findChild<QComboBox*>("AdvOfficeComboBox1");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->maxVisibleItems(), 8);
  // The port list and the rescan button start disabled.
  EXPECT_FALSE(list->isEnabled());
  EXPECT_EQ(Text("AdvGlowButton2"), "Остановить");
  EXPECT_EQ(Text("AdvGlowButton1"), "Сканировать заново");
  EXPECT_FALSE(Find<QWidget>("AdvGlowButton1")->isEnabled());
}

// The backlog line sits right of the close password, inside the page; while something
// waits it is also the tray hint's second line, after the caption.
TEST_F(MainWindowTest, BacklogLineOnStatusPageAndInTrayHint) {
  // A separate form is shown and its events are processed, so the label geometry is laid out
  // before it is compared.
  TForm1 window;
  window.SetCaptionSuffix("Пост 2");
  window.SetClosePassword("99998");
  window.show();
  QApplication::processEvents();
  auto* line = window.findChild<QLabel*>("Label18");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->parentWidget()->objectName(), "Default");
  EXPECT_TRUE(line->parentWidget()->rect().contains(line->geometry()));
  // The width is printed with a failure to show how far Label13 reaches.
  EXPECT_FALSE(line->geometry().intersects(window.findChild<QLabel*>("Label13")->geometry()))
      << window.findChild<QLabel*>("Label13")->geometry().width();

  window.SetBacklogText("Очередь: файлов 3 (старейший 0:01:00)");
  EXPECT_EQ(line->text(), "Очередь: файлов 3 (старейший 0:01:00)");
  // While something waits, the backlog text is the hint's second line after the caption. The
  // empty-queue text stays on the page but is dropped from the hint.
  EXPECT_EQ(window.TrayIcon()->toolTip(), "Драйвер - ПКС Ларна - Пост 2\nОчередь: файлов 3 (старейший 0:01:00)");
  window.SetBacklogText("Очередь на отправку пуста");
  EXPECT_EQ(line->text(), "Очередь на отправку пуста");
  EXPECT_EQ(window.TrayIcon()->toolTip(), "Драйвер - ПКС Ларна - Пост 2");
}

// Both icons are rendered to 32x32 ARGB32 images so their pixels can be compared.
QImage IconImage(const QIcon& icon) { return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32); }

TEST_F(MainWindowTest, TrayIconAndHintShowWhetherALinkIsDown) {
  const QImage program = IconImage(QIcon(":/drvlarna/app.png"));
  QSystemTrayIcon* tray = form.TrayIcon();
  form.SetCaptionSuffix("Пост 2");
  form.SetBacklogText("Очередь: файлов 3 (старейший 0:01:00)");
  EXPECT_EQ(IconImage(tray->icon()), program);

  // The links-down icon replaces the program's icon. The reason lines go between the caption and
  // the backlog line.
  form.SetTrayLinksDown(true, "Нет связи со станцией\nНет связи с сервером сообщений");
  EXPECT_TRUE(form.TrayShowsLinksDown());
  EXPECT_NE(IconImage(tray->icon()), program);
  EXPECT_EQ(IconImage(tray->icon()), IconImage(TForm1::LinksDownIcon()));
  EXPECT_EQ(tray->toolTip(),
            "Драйвер - ПКС Ларна - Пост 2\nНет связи со станцией\nНет связи с сервером сообщений\n"
            "Очередь: файлов 3 (старейший 0:01:00)");

  // When the links are up, the text argument is not shown at all.
  form.SetTrayLinksDown(false, "ignored while all is up");
  EXPECT_FALSE(form.TrayShowsLinksDown());
  EXPECT_EQ(IconImage(tray->icon()), program);
  EXPECT_EQ(tray->toolTip(), "Драйвер - ПКС Ларна - Пост 2\nОчередь: файлов 3 (старейший 0:01:00)");
}

TEST_F(MainWindowTest, CaptionSuffixIsAppendedOnceToAllThreeTexts) {
  // The second caption is 2047 copies of one letter. The hint prefix "Драйвер - ПКС Ларна - " is
  // 22 characters, so the 127-character cut leaves 105 of that caption. "Пост 2" gives 28
  // characters and is not cut.
  const QString captions[] = {"Пост 2", QString(2047, QChar(0x0416))};
  for (const QString& caption : captions) {
    SCOPED_TRACE(caption.size());
    TForm1 window;
    window.SetCaptionSuffix("");
    EXPECT_EQ(window.windowTitle(), "Драйвер ПКС Ларна");
    window.SetCaptionSuffix(caption);
    // A second non-empty suffix is ignored, so the caption appears once. An empty suffix leaves
    // the title unchanged.
    window.SetCaptionSuffix("again");
    EXPECT_EQ(window.windowTitle(), "Драйвер ПКС Ларна - " + caption);
    EXPECT_EQ(window.findChild<QLabel*>("AdvToolBarPager1")->text(),
              "КПО Миреол 2008 - Драйвер ПКС Ларна - " + caption);
    // The tray's hint holds at most 127 characters: a long caption is cut at its end.
    EXPECT_EQ(window.TrayIcon()->toolTip(), ("Драйвер - ПКС Ларна - " + caption).left(127));
    window.show();
    QApplication::processEvents();
    // Even a very long title does not change the fixed size.
    EXPECT_EQ(window.size(), QSize(447, 332));
  }
}

// Each indicator label shows exactly the image PaintIndicator draws for the same state and step.
TEST_F(MainWindowTest, IndicatorsShowThePaintedPictures) {
  form.SetStationIndicator(true, 0);
  form.SetServerIndicator(false, 14);
  EXPECT_EQ(Find<QLabel>("Image2")->pixmap().toImage(), PaintIndicator(true, 0));
  EXPECT_EQ(Find<QLabel>("Image3")->pixmap().toImage(), PaintIndicator(false, 14));
}

TEST_F(MainWindowTest, LabelsShowTheGivenTexts) {
  form.SetElapsedText("00:00:05");
  form.SetStartTime("10.12.2024 13:44:01");
  form.SetClosePassword("48213");
  EXPECT_EQ(Text("Label16"), "00:00:05");
  EXPECT_EQ(Text("Label10"), "10.12.2024 13:44:01");
  EXPECT_EQ(Text("Label13"), "48213");
}

TEST_F(MainWindowTest, PageButtonsActAsAPair) {
  auto* notebook = Find<QStackedWidget>("Notebook1");
  auto* status = Find<QAbstractButton>("AdvGlowButton28");
  auto* setup = Find<QAbstractButton>("AdvGlowButton47");
  EXPECT_EQ(notebook->currentWidget()->objectName(), "Default");
  EXPECT_TRUE(status->isChecked());

  const struct { QAbstractButton* click; const char* page; } steps[] = {
      {setup, "setup"}, {setup, "setup"}, {status, "Default"}, {status, "Default"}, {setup, "setup"}};
  for (const auto& step : steps) {
    QTest::mouseClick(step.click, Qt::LeftButton);
    EXPECT_EQ(notebook->currentWidget()->objectName(), step.page);
    EXPECT_TRUE(step.click->isChecked());
    EXPECT_NE(status->isChecked(), setup->isChecked());
  }
  // Choosing a page in code moves the checked state to the matching button too.
  form.ShowPage(TForm1::kStatusPage);
  EXPECT_EQ(form.CurrentPage(), TForm1::kStatusPage);
  EXPECT_TRUE(status->isChecked());
  EXPECT_FALSE(setup->isChecked());
}

TEST_F(MainWindowTest, LogKeepsOnlyTheNewestLinesAndShowsTheLast) {
  form.show();
  const int total = TForm1::kMemoMaxLines + 5;
  for (int i = 0; i < total; ++i) form.AppendLog(QString("line %1").arg(i));
  auto* memo = Find<QPlainTextEdit>("Memo1");
  const QTextDocument* document = memo->document();
  EXPECT_EQ(document->blockCount(), TForm1::kMemoMaxLines);
  EXPECT_EQ(document->firstBlock().text(), "line 5");
  EXPECT_EQ(document->lastBlock().text(), QString("line %1").arg(total - 1));
  // The memo is scrolled to its end, so the newest line is in view.
  EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
}

TEST_F(MainWindowTest, LongLogLinesWrapSoTheirDatesStayInView) {
  form.show();
  // The line is a date followed by 300 copies of one letter, far wider than the memo.
  const QString line = "10.12.2024 13:44:01 " + QString(300, QChar(0x0416));
  form.AppendLog(line);
  auto* memo = Find<QPlainTextEdit>("Memo1");
  QApplication::processEvents();
  // A horizontal maximum of 0 means the memo never scrolls sideways. The line wraps instead, and
  // the wrapping does not change the stored text.
  EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(memo->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_EQ(memo->toPlainText(), line);
}

TEST_F(MainWindowTest, RetryingPortIsShownInThePortGroup) {
  auto* line = Find<QLabel>("PortStateLabel");
  EXPECT_EQ(line->parentWidget()->objectName(), "AdvGroupBox1");
  EXPECT_TRUE(line->parentWidget()->rect().contains(line->geometry()));
  EXPECT_EQ(line->text(), "");
  // The retry text is shown in the port group and becomes the hint's second line. The run caption
  // is expected to read "Остановить" while the port is retried.
  form.view().SetPortRetrying(true, "Порт COM3 потерян, повторное открытие каждые 5 с.");
  EXPECT_EQ(line->text(), "Порт COM3 потерян, повторное открытие каждые 5 с.");
  EXPECT_EQ(form.TrayIcon()->toolTip(), "Драйвер - ПКС Ларна\nПорт COM3 потерян, повторное открытие каждые 5 с.");
  EXPECT_EQ(form.RunCaption(), "Остановить");
  // Clearing the retry state empties the line and gives the hint back its caption alone.
  form.view().SetPortRetrying(false, "");
  EXPECT_EQ(line->text(), "");
  EXPECT_EQ(form.TrayIcon()->toolTip(), "Драйвер - ПКС Ларна");
}

TEST_F(MainWindowTest, FirstLogLineTakesTheFirstRow) {
  form.AppendLog("10.12.2024 13:44:01 Соединение установлено");
  // The whole text equals the line, so the first append leaves no empty row above it.
  EXPECT_EQ(Find<QPlainTextEdit>("Memo1")->toPlainText(), "10.12.2024 13:44:01 Соединение установлено");
}

TEST_F(MainWindowTest, CloseIsOnlyARequestUntilForced) {
  QSignalSpy requests(&form, &TForm1::closeRequested);
  form.show();
  // A plain close returns false and leaves the window shown. Each attempt, whether by close or by
  // the tray's N6, emits one closeRequested, which makes two.
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  Action("N6")->trigger();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(requests.count(), 2);

  // ForceClose hides the window without emitting another request.
  form.ForceClose();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(requests.count(), 2);
}

TEST_F(MainWindowTest, MinimisingWithoutATrayKeepsTheWindowReachable) {
  // The offscreen platform has no tray, so minimising must keep the window as a visible, minimised
  // window.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // offscreen has no tray
  form.show();
  form.showMinimized();
  QApplication::processEvents();
  EXPECT_TRUE(form.isMinimized());
  EXPECT_TRUE(form.isVisible());
}

TEST_F(MainWindowTest, MinimisingWithATrayHidesAndRestoreBringsBack) {
  // The probe claims a tray exists, so minimising hides the window. N4 shows it again, no longer
  // minimised.
  form.SetTrayAvailabilityProbe([] { return true; });
  form.show();
  form.showMinimized();
  QApplication::processEvents();
  EXPECT_FALSE(form.isVisible());

  Action("N4")->trigger();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
}

TEST_F(MainWindowTest, PortListTextSurvivesListChanges) {
  const QString configured = "COM12";
  // A text that is not in the list is kept as typed.
  form.SetPortListText(configured);
  EXPECT_EQ(form.PortListText(), configured);

  // Selecting the first entry of an empty list changes nothing.
  form.SelectFirstPortEntry();  // empty list: nothing to select
  EXPECT_EQ(form.PortListText(), configured);

  // Replacing the entries keeps the current text.
  form.SetPortList({"COM1", "COM3"});
  EXPECT_EQ(form.PortList(), QStringList({"COM1", "COM3"}));
  EXPECT_EQ(form.PortListText(), configured);

  form.SelectFirstPortEntry();
  EXPECT_EQ(form.PortListText(), "COM1");

  // Emptying the list keeps "COM1" as the text.
  form.SetPortList({});
  EXPECT_EQ(form.PortListText(), "COM1");
  form.SetPortListText("COM3");
  EXPECT_EQ(form.PortListText(), "COM3");
}

TEST_F(MainWindowTest, RunCaptionAndEnabledStateAreShown) {
  auto* list = Find<QComboBox>("AdvOfficeComboBox1");
  auto* rescan = Find<QWidget>("AdvGlowButton1");
  form.SetRunCaption("Запустить");
  form.SetPortControlsEnabled(true);
  EXPECT_EQ(form.RunCaption(), "Запустить");
  EXPECT_TRUE(list->isEnabled());
  EXPECT_TRUE(rescan->isEnabled());
  form.SetRunCaption("Остановить");
  form.SetPortControlsEnabled(false);
  EXPECT_EQ(Text("AdvGlowButton2"), "Остановить");
  EXPECT_FALSE(list->isEnabled());
  EXPECT_FALSE(rescan->isEnabled());
}

TEST_F(MainWindowTest, ButtonsEmitTheirSignals) {
  // The controls are enabled first because the rescan button starts disabled. Each spy counts 1
  // and the total is 3, so every button emits its own signal and no other.
  form.SetPortControlsEnabled(true);
  QSignalSpy run(&form, &TForm1::runButtonClicked);
  QSignalSpy rescan(&form, &TForm1::rescanClicked);
  QSignalSpy test(&form, &TForm1::testClicked);
  const struct { const char* button; QSignalSpy* spy; } cases[] = {
      {"AdvGlowButton2", &run}, {"AdvGlowButton1", &rescan}, {"Button1", &test}};
  for (const auto& c : cases) {
    Find<QAbstractButton>(c.button)->click();
    EXPECT_EQ(c.spy->count(), 1) << c.button;
  }
  EXPECT_EQ(run.count() + rescan.count() + test.count(), 3);
}

TEST_F(MainWindowTest, OnlyTheOperatorsPickReportsAPortSelection) {
  QSignalSpy selected(&form, &TForm1::portSelected);
  // Setting the list, choosing its first entry and setting the text in code emit no portSelected.
  form.SetPortControlsEnabled(true);
  form.SetPortList({"COM1", "COM3"});
  form.SelectFirstPortEntry();
  form.SetPortListText("COM3");
  EXPECT_EQ(selected.count(), 0);

  // The text is set to "COM1" first, so the Down key moves the choice to "COM3". That counts as
  // the one selection made by the operator.
  form.SetPortListText("COM1");
  QTest::keyClick(Find<QComboBox>("AdvOfficeComboBox1"), Qt::Key_Down);
  EXPECT_EQ(selected.count(), 1);
  EXPECT_EQ(form.PortListText(), "COM3");
}

}  // namespace
}  // namespace drv
