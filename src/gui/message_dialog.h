#pragma once

#include <QDialog>
#include <QString>

#include "app/operator_view.h"

class QLabel;
class QPushButton;

namespace drv {

// Tadvsm: the modal message dialog (objectName "advsm", title "advsm") for the operator's
// port and password messages. Created once and reused.
//   Children: QLabel "Label1" (bold Times New Roman, 16 px, centred), QPushButton "Button1" "ОК".
class Tadvsm : public QDialog {
  Q_OBJECT
 public:
  explicit Tadvsm(QWidget* parent = nullptr);

  // Shows the text modally, centred on the screen; returns when the operator presses "ОК"
  // or closes the dialog.
  void ShowMessageDialog(const QString& text);

  // The first half of ShowMessageDialog: puts the text in and lays the dialog out for it,
  // without showing anything. Separate so that the layout can be checked.
  void PrepareMessage(const QString& text);

  // The geometry applied by the last PrepareMessage.
  const MessageDialogGeometry& Geometry() const { return geometry_; }

  static constexpr int kButtonWidth = MessageDialogGeometry::kButtonWidth;
  static constexpr int kPixelsPerCharacter = MessageDialogGeometry::kPixelsPerCharacter;
  static constexpr int kHeight = MessageDialogGeometry::kHeight;

 private:
  QLabel* label_ = nullptr;
  QPushButton* button_ = nullptr;
  MessageDialogGeometry geometry_;
};

}  // namespace drv
