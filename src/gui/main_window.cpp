/*
 * Builds the operator's main window from fixed places and draws whatever the OperatorView member
 * decides. Each setter turns Qt text into UTF-8 and hands it to view_. The view then calls back
 * through the OperatorSkin overrides: Draw, with a bit mask of the parts to repaint, plus
 * AppendLogLine and ShowBalloon. Operator actions either go to view_ (port-list picks and edits,
 * page clicks, restore, minimise) or leave as signals for the owner. The constructor must build
 * every widget before the first full Draw. Closing is refused until ForceClose sets
 * close_allowed_.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QWindowStateChangeEvent>

#include "app/backlog_monitor.h"
#include "gui/indicator_painter.h"
#include "gui/window_util.h"

// The icons live in a static library; their registration must be pulled in by hand.
static void InitDrvGuiResources() { Q_INIT_RESOURCE(drvgui); }

namespace drv {

namespace {

// The explicit byte count means the std::string does not need a terminator, and embedded NUL bytes
// are kept.
QString U(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString U(const char* text) { return QString::fromUtf8(text); }
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

const char kAppIcon[] = ":/drvlarna/app.png";

namespace layout = view_layout;

// A place with both width and height positive gets exactly that rectangle. Otherwise only its
// corner is used and the widget sizes itself from its content; for example, width 0 and height 20
// means move plus adjustSize. The object name always comes from the place.
void Place(QWidget* widget, const ControlPlace& place) {
  widget->setObjectName(place.name);
  if (place.width > 0 && place.height > 0) {
    widget->setGeometry(place.left, place.top, place.width, place.height);
  } else {
    widget->move(place.left, place.top);
    widget->adjustSize();
  }
}

QLabel* PlaceLabel(QWidget* page, const ControlPlace& place, const QString& text) {
  auto* label = new QLabel(text, page);
  Place(label, place);
  return label;
}

// adjustSize lets a label placed without a size grow to fit each new text instead of clipping it.
void SetLabelText(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

// Gives a label the room up to the control on its right and, when its text is wider than
// that room in the window's font, a smaller size of that font: which fonts a machine has
// decides the width, and the text must neither run under the control nor be cut.
void FitLabelBefore(QLabel* label, const QWidget* neighbour, const QFont& window_font) {
  constexpr int kGap = 3;
  constexpr int kSmallestPixelSize = 8;
  // Worked example: a neighbour at x 120 and a label at x 10 give room = 120 - 3 - 10 = 107
  // pixels.
  const int room = neighbour->x() - kGap - label->x();
  QFont font = window_font;
  // pixelSize() is -1 for a font sized in points, so the real pixel size is taken from QFontInfo.
  int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
  // Shrinks one pixel at a time and stops at 8 pixels even if the text is still too wide.
  while (pixels > kSmallestPixelSize && QFontMetrics(font).horizontalAdvance(label->text()) > room) {
    font.setPixelSize(--pixels);
  }
  label->setFont(font);
  // The width is set to the room whatever the text needs; the height comes from the size hint in
  // the possibly smaller font.
  label->resize(room, label->sizeHint().height());
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  // Must run before the first QIcon(kAppIcon), otherwise the resource path finds nothing.
  InitDrvGuiResources();
  setObjectName("Form1");
  setFixedSize(kClientWidth, kClientHeight);
  setWindowIcon(QIcon(kAppIcon));
  // Small condensed text, so that the captions fit their places on the 447-pixel window.
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setPixelSize(11);
  // The font is set before any label exists; changeEvent's null check on station_label_ covers the
  // FontChange this causes.
  setFont(font);

  // The default probe asks the desktop at each minimise, not once at start-up.
  tray_available_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  BuildTitleBand();
  BuildPageButtons();

  notebook_ = new QStackedWidget(this);
  Place(notebook_, layout::kNotebook);
  auto* status_page = new QWidget(notebook_);
  status_page->setObjectName("Default");
  auto* setup_page = new QWidget(notebook_);
  setup_page->setObjectName("setup");
  // The order of addWidget makes the stack indices equal kStatusPage and kSetupPage, which Draw
  // uses directly as screen.page.
  notebook_->addWidget(status_page);
  notebook_->addWidget(setup_page);
  BuildStatusPage(status_page);
  BuildSetupPage(setup_page);

  // The tray must exist before the first Draw, because the kTray part touches tray_.
  BuildTray();
  Draw(view_.screen(), OperatorSkin::kAll);
  // Runs after Draw so the labels already hold their captions when measured.
  FitLabels();
}

void TForm1::FitLabels() {
  FitLabelBefore(station_label_, station_image_, font());
  FitLabelBefore(server_label_, server_image_, font());
}

TForm1::~TForm1() = default;

void TForm1::BuildTitleBand() {
  title_band_ = new QLabel(this);
  Place(title_band_, layout::kTitleBand);
  title_band_->setIndent(12);
  title_band_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The selector only matches if Place gave the band the object name "AdvToolBarPager1" from
  // layout::kTitleBand.
  title_band_->setStyleSheet(
      "QLabel#AdvToolBarPager1 { color: white; font-weight: bold; font-size: 13px;"
      " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #3a6ea5, stop:1 #1f4e7f); }");
}

void TForm1::BuildPageButtons() {
  auto* band = new QFrame(this);
  Place(band, layout::kPageButtonBand);
  band->setFrameShape(QFrame::StyledPanel);

  page_buttons_ = new QButtonGroup(this);
  // The id of each button is its page index. A click does not switch pages itself: ShowPage asks
  // the view, and the view's Draw switches the stack and checks the button.
  page_buttons_->setExclusive(true);
  auto make = [&](const ControlPlace& place, const QString& caption, const char* icon, int id) {
    auto* button = new QToolButton(band);
    button->setText(caption);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(32, 32));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setCheckable(true);
    button->setAutoRaise(true);
    Place(button, place);
    page_buttons_->addButton(button, id);
    return button;
  };
  status_button_ = make(layout::kStatusPageButton, U(view_text::kStatusPageButton), ":/drvlarna/status.png", kStatusPage);
  setup_button_ = make(layout::kSetupPageButton, U(view_text::kSetupPageButton), ":/drvlarna/setup.png", kSetupPage);
  connect(page_buttons_, &QButtonGroup::idClicked, this, &TForm1::ShowPage);
}

void TForm1::BuildStatusPage(QWidget* page) {
  station_label_ = PlaceLabel(page, layout::kStationLabel, U(view_text::kStationLabel));
  station_image_ = PlaceLabel(page, layout::kStationImage, QString());
  elapsed_label_ = PlaceLabel(page, layout::kElapsedLabel, QString());
  server_label_ = PlaceLabel(page, layout::kServerLabel, U(view_text::kServerLabel));
  server_image_ = PlaceLabel(page, layout::kServerImage, QString());
  PlaceLabel(page, layout::kStartTimeCaption, U(view_text::kStartTimeLabel));
  start_label_ = PlaceLabel(page, layout::kStartTimeLabel, QString());
  PlaceLabel(page, layout::kClosePasswordCaption, U(view_text::kClosePasswordLabel));
  password_label_ = PlaceLabel(page, layout::kClosePasswordLabel, QString());
  backlog_label_ = PlaceLabel(page, layout::kBacklogLabel, QString());
  backlog_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  memo_ = new QPlainTextEdit(page);
  Place(memo_, layout::kMemo);
  memo_->setReadOnly(true);
  // The driver runs for months; the oldest lines go so that memory stays bounded.
  memo_->setMaximumBlockCount(kMemoMaxLines);
  // Wrapped at the width and never scrolled sideways: every line's date stays in view.
  static_assert(OperatorLog::kWrapsAtWidth);
  memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Breaking inside long words too keeps a line with no spaces from running past the width.
  memo_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* test = new QPushButton(U(view_text::kTestButton), page);
  Place(test, layout::kTestButton);
  test->setVisible(false);
  connect(test, &QPushButton::clicked, this, &TForm1::testClicked);
}

void TForm1::BuildSetupPage(QWidget* page) {
  auto* group = new QGroupBox(U(view_text::kPortGroup), page);
  Place(group, layout::kPortGroup);

  port_list_ = new QComboBox(group);

  // Editable so that the list can show the configured port even when it is not listed.
  port_list_->setEditable(true);
  // Typed text is never added as an entry; the entries come only from screen.port_entries in Draw.
  port_list_->setInsertPolicy(QComboBox::NoInsert);
  port_list_->setMaxVisibleItems(layout::kPortListRows);
  Place(port_list_, layout::kPortList);
  // activated fires only for the operator's pick, not for setCurrentIndex. The view learns the
  // pick before portSelected is emitted, so handlers see it.
  connect(port_list_, &QComboBox::activated, this, [this](int index) {
    view_.PortEntryPicked(index);
    emit portSelected();
  });
  // Programmatic edits in Draw run under a QSignalBlocker, so only the operator's typing reaches
  // the view.
  connect(port_list_, &QComboBox::editTextChanged, this,
          [this](const QString& text) { view_.PortListTextEdited(ToUtf8(text)); });

  run_button_ = new QPushButton(group);
  Place(run_button_, layout::kRunButton);
  connect(run_button_, &QPushButton::clicked, this, &TForm1::runButtonClicked);

  rescan_button_ = new QPushButton(U(view_text::kRescanButton), group);
  Place(rescan_button_, layout::kRescanButton);
  connect(rescan_button_, &QPushButton::clicked, this, &TForm1::rescanClicked);

  port_state_label_ = PlaceLabel(group, layout::kPortStateLabel, QString());
}

void TForm1::BuildTray() {
  tray_menu_ = new QMenu(this);
  tray_menu_->setObjectName("AdvPopupMenu1");
  for (const TrayMenuItem& item : kTrayMenu) {
    // A null text in kTrayMenu marks a separator. Items whose command is neither kRestore nor
    // kClose get an action with no connection.
    if (item.text == nullptr) {
      tray_menu_->addSeparator();
      continue;
    }
    QAction* action = tray_menu_->addAction(U(item.text));
    action->setObjectName(item.name);
    if (item.command == TrayCommand::kRestore) connect(action, &QAction::triggered, this, &TForm1::Restore);
    if (item.command == TrayCommand::kClose) connect(action, &QAction::triggered, this, &TForm1::closeRequested);
  }

  tray_ = new QSystemTrayIcon(QIcon(kAppIcon), this);
  tray_->setObjectName("TrayIcon1");
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a double-click restores; a single click does nothing here and the context menu opens on
    // its own.
    if (why == QSystemTrayIcon::DoubleClick) Restore();
  });
  // Without a system tray the icon stays hidden, and ShowTrayBalloon then shows nothing because it
  // checks isVisible.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

QIcon TForm1::LinksDownIcon() {
  QPixmap picture(kAppIcon);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // A red disc with a white bar in the lower right quarter, seen even at 16 x 16.
  const QRectF disc(picture.width() * 0.45, picture.height() * 0.45, picture.width() * 0.55,
                    picture.height() * 0.55);
  painter.setPen(QPen(Qt::white, 1.5));
  painter.setBrush(QColor(220, 0, 0));
  // The 0.75 inset keeps the 1.5-pixel white outline inside the pixmap's edge.
  painter.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
  painter.setPen(QPen(Qt::white, picture.width() / 10.0, Qt::SolidLine, Qt::RoundCap));
  const QPointF centre = disc.center();
  // For the 32-pixel case the bar runs about 3.9 pixels each side of the centre, drawn 3.2 pixels
  // thick.
  const double half = disc.width() * 0.22;
  painter.drawLine(QPointF(centre.x() - half, centre.y()), QPointF(centre.x() + half, centre.y()));
  // Painting is finished before the pixmap is copied into the icon.
  painter.end();
  return QIcon(picture);
}

void TForm1::Draw(const OperatorScreen& screen, unsigned parts) {
  // Each bit of parts repaints one group; groups whose bit is clear keep what they showed.
  if (parts & kTitles) {
    setWindowTitle(U(screen.window_title));
    title_band_->setText(U(screen.band_title));
  }
  if (parts & kPage) {
    const int page = static_cast<int>(screen.page);
    notebook_->setCurrentIndex(page);
    (page == kStatusPage ? status_button_ : setup_button_)->setChecked(true);
  }
  auto draw_indicator = [](QLabel* image, const IndicatorState& state) {
    // An indicator not yet drawn leaves the label's old pixmap, which is empty until the first
    // set.
    if (state.drawn) image->setPixmap(QPixmap::fromImage(PaintIndicator(state.ok, state.phase)));
  };
  if (parts & kStationIndicator) draw_indicator(station_image_, screen.station);
  if (parts & kServerIndicator) draw_indicator(server_image_, screen.server);
  if (parts & kStatusTexts) {
    SetLabelText(elapsed_label_, U(screen.elapsed_text));
    SetLabelText(start_label_, U(screen.start_time));
    SetLabelText(password_label_, U(screen.close_password));
    backlog_label_->setText(U(screen.backlog_text));
    backlog_label_->setToolTip(U(screen.backlog_text));
  }
  if (parts & kPortGroup) {
    run_button_->setText(U(screen.run_caption));
    rescan_button_->setEnabled(screen.port_controls_enabled);
    port_list_->setEnabled(screen.port_controls_enabled);
    port_state_label_->setText(U(screen.port_state_text));
    // Blocks port_list_ signals until the end of this block, so clear, addItems and setEditText
    // are not reported to the view as operator actions.
    const QSignalBlocker quiet(port_list_);
    QStringList entries;
    for (const std::string& entry : screen.port_entries) entries << U(entry);
    // The list is rebuilt only when its entries change, so a redraw of other parts leaves an open
    // popup alone.
    if (entries != PortList()) {
      port_list_->clear();
      port_list_->addItems(entries);
    }
    const QString text = U(screen.port_list_text);
    // If the text is not an entry, findText gives -1 and no item is current, yet setEditText still
    // shows the text. For example, a configured "COM7" missing from the list still appears.
    port_list_->setCurrentIndex(port_list_->findText(text));
    port_list_->setEditText(text);
  }
  if (parts & kTray) {
    // The icon is replaced only when the state flips, since LinksDownIcon paints a new pixmap on
    // every call.
    if (screen.tray_links_down != links_down_shown_) {
      links_down_shown_ = screen.tray_links_down;
      tray_->setIcon(links_down_shown_ ? LinksDownIcon() : QIcon(kAppIcon));
    }
    tray_->setToolTip(U(screen.tray_hint));
  }
  if ((parts & kVisibility) && screen.hidden) {
    // Hiding from inside the state change confuses some window managers; do it right after.
    QTimer::singleShot(0, this, [this] {
      // Checked again when the timer fires: a Restore in the meantime clears the view's hidden
      // flag or un-minimises the window, and the hide is then dropped.
      if (view_.screen().hidden && isMinimized()) hide();
    });
  }
}

void TForm1::AppendLogLine(const std::string& line) {
  memo_->appendPlainText(U(line));
  QScrollBar* bar = memo_->verticalScrollBar();
  // Each appended line forces the view to the bottom, even if the operator had scrolled up.
  bar->setValue(bar->maximum());
}

void TForm1::ShowBalloon(const TrayStatus::Balloon& balloon) {
  ShowTrayBalloon(U(balloon.title), U(balloon.text), balloon.warning);
}

void TForm1::SetTrayLinksDown(bool down, const QString& reason) { view_.SetTrayLinksDown(down, ToUtf8(reason)); }

void TForm1::ShowTrayBalloon(const QString& title, const QString& text, bool warning) {
  if (!tray_->isVisible()) return;
  // The balloon stays for 10000 ms where the desktop honours the timeout.
  tray_->showMessage(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, 10000);
}

void TForm1::SetBacklogText(const QString& text) { view_.SetBacklogText(ToUtf8(text)); }
// Read from the label itself rather than from the view's screen.
QString TForm1::BacklogText() const { return backlog_label_->text(); }
void TForm1::SetCaptionSuffix(const QString& caption) { view_.SetCaptionSuffix(ToUtf8(caption)); }
void TForm1::SetStationIndicator(bool ok, int phase) { view_.SetStationIndicator(ok, phase); }
void TForm1::SetServerIndicator(bool connected, int phase) { view_.SetServerIndicator(connected, phase); }
void TForm1::SetElapsedText(const QString& text) { view_.SetElapsedText(ToUtf8(text)); }
void TForm1::SetStartTime(const QString& text) { view_.SetStartTime(ToUtf8(text)); }
void TForm1::SetClosePassword(const QString& text) { view_.SetClosePassword(ToUtf8(text)); }
void TForm1::AppendLog(const QString& line) { view_.AppendLog(ToUtf8(line)); }
void TForm1::ShowPage(int page) { view_.ShowPage(page); }
int TForm1::CurrentPage() const { return static_cast<int>(view_.screen().page); }

void TForm1::SetRunCaption(const QString& caption) { view_.SetRunCaption(ToUtf8(caption)); }
QString TForm1::RunCaption() const { return U(view_.screen().run_caption); }
void TForm1::SetPortControlsEnabled(bool enabled) { view_.SetPortControlsEnabled(enabled); }

void TForm1::SetPortList(const QStringList& ports) {
  std::vector<std::string> entries;
  for (const QString& port : ports) entries.push_back(ToUtf8(port));
  view_.SetPortListUtf8(entries);
}

// Reads the combo box's actual items; Draw compares against this to decide whether to rebuild.
QStringList TForm1::PortList() const {
  QStringList ports;
  for (int i = 0; i < port_list_->count(); ++i) ports << port_list_->itemText(i);
  return ports;
}

QString TForm1::PortListText() const { return U(view_.screen().port_list_text); }
void TForm1::SetPortListText(const QString& text) { view_.SetPortListTextUtf8(ToUtf8(text)); }
void TForm1::SelectFirstPortEntry() { view_.SelectFirstPortEntry(); }

void TForm1::Restore() {
  // The view is told first, so its hidden flag is already cleared if a deferred hide from Draw
  // fires afterwards.
  view_.Restored();
  // Only the minimised flag is cleared; other state bits such as maximised stay.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  showNormal();
  raise();
  activateWindow();
}

void TForm1::ForceClose() {
  close_allowed_ = true;
  // close() now reaches closeEvent with close_allowed_ set, so it is accepted.
  close();
}

void TForm1::SetTrayAvailabilityProbe(std::function<bool()> probe) {
  tray_available_ = std::move(probe);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (close_allowed_) {
    // The tray icon is hidden on a real close so it does not linger after the window is gone.
    tray_->hide();
    event->accept();
    return;
  }
  // Closing needs the password; the owner decides and calls ForceClose.
  event->ignore();
  emit closeRequested();
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange && station_label_ != nullptr) FitLabels();
  // Only a state change that leaves the window minimised goes on; restores and other events return
  // here.
  if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // An empty probe counts as no tray, so the window stays minimised in the taskbar.
  view_.Minimised(tray_available_ && tray_available_());
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centred only on the first show; later shows, such as a restore from the tray, keep where the
  // window was.
  if (!centred_) {
    centred_ = true;
    CenterOnScreen(*this);
  }
}

}  // namespace drv
