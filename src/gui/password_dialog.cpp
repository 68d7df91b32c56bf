#include "gui/password_dialog.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include "app/operator_view.h"
#include "gui/window_util.h"

namespace drv {

namespace {

// Password echo uses a platform character (often a bullet); the operators know '*'.
class StarEchoStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* result) const override {
    if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, result);
  }
};

void SetPlace(QWidget* widget, const ControlPlace& place) {
  widget->setObjectName(place.name);
  widget->setGeometry(place.left, place.top, place.width, place.height);
}

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName("Form2");
  setWindowTitle(QString::fromUtf8(view_text::kPasswordCaption));
  setModal(true);
  setFixedSize(view_layout::kPasswordWidth, view_layout::kPasswordHeight);

  auto* prompt = new QLabel(QString::fromUtf8(view_text::kPasswordPrompt), this);
  SetPlace(prompt, view_layout::kPasswordPrompt);

  entry_ = new QLineEdit(this);
  SetPlace(entry_, view_layout::kPasswordEntry);
  // Five optional digits. Not a QLineEdit input mask: in password mode Qt echoes the mask's
  // blank positions too, so an empty entry would look full ("*****").
  entry_->setValidator(new QRegularExpressionValidator(QRegularExpression(QString("[0-9]{0,%1}").arg(kPasswordEntryLength)), entry_));
  entry_->setMaxLength(kPasswordEntryLength);
  entry_->setEchoMode(QLineEdit::Password);
  auto* style = new StarEchoStyle;
  style->setParent(entry_);  // the widget does not own its style
  entry_->setStyle(style);

  auto* ok = new QPushButton(QString::fromUtf8(view_text::kOkButton), this);
  SetPlace(ok, view_layout::kPasswordOk);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &TForm2::OnOk);

  auto* cancel = new QPushButton(QString::fromUtf8(view_text::kCancelButton), this);
  SetPlace(cancel, view_layout::kPasswordCancel);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TForm2::Ask(const QString& close_password) {
  expected_ = close_password;
  CenterOnScreen(*this);
  const int result = exec();
  // reject() (Отмена, Esc, the close box) ends exec() with 0.
  return result == kOk || result == kWrong ? result : kCancelled;
}

QString TForm2::EnteredText() const { return entry_->text(); }

void TForm2::OnOk() {
  done(CheckClosePassword(expected_.toUtf8().toStdString(), EnteredText().toUtf8().toStdString()));
}

void TForm2::SelectEntry() {
  entry_->setFocus(Qt::ActiveWindowFocusReason);
  entry_->selectAll();
  entry_->update();
}

bool TForm2::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) SelectEntry();
  return QDialog::event(event);
}

void TForm2::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Not every platform activates a dialog when it is shown (offscreen, some window managers).
  SelectEntry();
}

}  // namespace drv
