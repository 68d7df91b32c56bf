#include "gui/message_dialog.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>

#include "gui/window_util.h"

namespace drv {

namespace {
constexpr int kLabelTop = MessageDialogGeometry::kLabelTop;
constexpr int kLabelHeight = MessageDialogGeometry::kLabelHeight;
constexpr int kButtonTop = MessageDialogGeometry::kButtonTop;
constexpr int kButtonHeight = MessageDialogGeometry::kButtonHeight;
}  // namespace

Tadvsm::Tadvsm(QWidget* parent) : QDialog(parent) {
  setObjectName("advsm");
  setWindowTitle(QString::fromUtf8(view_text::kMessageCaption));
  setModal(true);

  label_ = new QLabel(this);
  label_->setObjectName("Label1");
  QFont font;
  // Times New Roman where it exists; elsewhere a serif with Cyrillic glyphs narrow enough
  // for the 10 pixels per character the dialog allows.
  font.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif Condensed", "DejaVu Serif"});
  font.setPixelSize(MessageDialogGeometry::kFontPixels);
  font.setBold(true);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignCenter);

  button_ = new QPushButton(QString::fromUtf8(view_text::kOkButton), this);
  button_->setObjectName("Button1");
  button_->setDefault(true);
  connect(button_, &QPushButton::clicked, this, &QDialog::accept);

  PrepareMessage(QString());
}

void Tadvsm::PrepareMessage(const QString& text) {
  // Characters as the operator counts them (every Cyrillic letter is one UTF-16 unit).
  geometry_ = ComputeMessageDialogGeometry(static_cast<int>(text.size()));
  label_->setText(text);
  label_->setGeometry(geometry_.label_left, kLabelTop, geometry_.label_width, kLabelHeight);
  button_->setGeometry(geometry_.button_left, kButtonTop, kButtonWidth, kButtonHeight);
  // A window cannot be zero pixels wide; Esc and the close box still end an empty message.
  setFixedSize(qMax(geometry_.dialog_width, 1), kHeight);
  label_->update();
}

void Tadvsm::ShowMessageDialog(const QString& text) {
  PrepareMessage(text);
  CenterOnScreen(*this);
  exec();
}

}  // namespace drv
