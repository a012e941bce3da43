/*
 * Turns GBK texts and an MB_ type into a modal QMessageBox, and the pressed button back into an ID
 * answer. ShowQtMessageBox picks the thread and ShowOnGuiThread runs the box. Both take the
 * default and Escape buttons from ButtonsOf, so the answers given without a click agree with the
 * buttons shown.
 */
#include "platform/qt/qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include "common/gbk.h"
#include "platform/wnd/message_box.h"

namespace plat {
namespace {

QString BoxText(const std::string& gbk) { return QString::fromStdString(GbkToUtf8(gbk)); }

QMessageBox::Icon IconOf(UINT type) {
  // The icon has its own four bits: MB_YESNO | MB_ICONERROR is 0x14, and the mask leaves 0x10.
  switch (type & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

struct ButtonSet {
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton first;   // the default button
  QMessageBox::StandardButton escape;  // what closing the box means
};

ButtonSet ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, QMessageBox::Cancel};
    case MB_YESNOCANCEL:
      return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes,
              QMessageBox::Cancel};
    case MB_YESNO:
      return {QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No};
    // MB_OK and any set not listed above get a single OK button.
    default:
      return {QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok};
  }
}

int AnswerOf(QMessageBox::StandardButton b) {
  switch (b) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    default: return IDOK;
  }
}

int ShowOnGuiThread(QWidget* parent, const std::string& gbkText, const std::string& gbkCaption,
                    UINT type) {
  const ButtonSet set = ButtonsOf(type);
  QMessageBox box(parent);
  box.setObjectName(kMessageBoxObjectName);
  box.setWindowTitle(BoxText(gbkCaption));
  // Texts come from pictures and settings files: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(BoxText(gbkText));
  box.setIcon(IconOf(type));
  box.setStandardButtons(set.buttons);
  box.setDefaultButton(set.first);
  box.setEscapeButton(set.escape);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // No clicked button means the box was closed some other way, which counts as Escape.
  const QMessageBox::StandardButton b =
      clicked != nullptr ? box.standardButton(clicked) : QMessageBox::NoButton;
  return AnswerOf(b == QMessageBox::NoButton ? set.escape : b);
}

}  // namespace

int ShowQtMessageBox(QWidget* parent, const std::string& gbkText, const std::string& gbkCaption,
                     UINT type) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application no box can be shown, so the default button answers: MB_YESNO gives
  // IDYES.
  if (app == nullptr) return AnswerOf(ButtonsOf(type).first);
  // Called directly here, since a blocking queued call to the caller's own thread would deadlock.
  if (QThread::currentThread() == app->thread()) {
    return ShowOnGuiThread(parent, gbkText, gbkCaption, type);
  }
  int answer = AnswerOf(ButtonsOf(type).escape);
  // Turns null if the parent is deleted before the queued call runs; the box then has no parent.
  QPointer<QWidget> owner(parent);
  QMetaObject::invokeMethod(
      app, [&] { answer = ShowOnGuiThread(owner.data(), gbkText, gbkCaption, type); },
      Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace plat
