#include "platform/qt/qt_bridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "common/gbk.h"
#include "platform/qt/qt_backend.h"
#include "platform/qt/qt_dc.h"
#include "platform/qt/qt_message_box.h"
#include "platform/wnd/key_state.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/popup_menu.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_input.h"
#include "platform/wnd/wnd_msg.h"

namespace plat {
namespace {

// Images are never larger than this a side, whatever size a window asks for.
constexpr int kMaxBackingSide = 16384;
// The face of an owner-drawn button before its parent paints it.
constexpr QRgb kButtonFace = 0xFFF0F0F0;

QString FromGbk(const std::string& gbk) { return QString::fromStdString(GbkToUtf8(gbk)); }

int32_t Width(const RECT& r) { return std::max<int32_t>(0, r.right - r.left); }
int32_t Height(const RECT& r) { return std::max<int32_t>(0, r.bottom - r.top); }

bool IsClass(HWND hwnd, const char* name) {
  const std::string c = GetClassName(hwnd);
  if (c.size() != std::char_traits<char>::length(name)) return false;
  for (size_t i = 0; i < c.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(c[i])) != static_cast<unsigned char>(name[i])) {
      return false;
    }
  }
  return true;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

bool HasCaption(DWORD style) { return (style & WS_CAPTION) == WS_CAPTION; }

class Bridge;
Bridge* g_bridge = nullptr;

Qt::CursorShape ShapeOf(HCURSOR cursor) {
  switch (cursor) {
    case IDC_IBEAM: return Qt::IBeamCursor;
    case IDC_WAIT: return Qt::WaitCursor;
    case IDC_CROSS: return Qt::CrossCursor;
    case IDC_UPARROW: return Qt::UpArrowCursor;
    case IDC_SIZENWSE: return Qt::SizeFDiagCursor;
    case IDC_SIZENESW: return Qt::SizeBDiagCursor;
    case IDC_SIZEWE: return Qt::SizeHorCursor;
    case IDC_SIZENS: return Qt::SizeVerCursor;
    case IDC_SIZEALL: return Qt::SizeAllCursor;
    case IDC_NO: return Qt::ForbiddenCursor;
    case IDC_HAND: return Qt::PointingHandCursor;
    default: return Qt::ArrowCursor;
  }
}

// The modifiers of a Qt event as MK_ keys.
WPARAM KeysOf(Qt::KeyboardModifiers m) {
  WPARAM keys = 0;
  if (m.testFlag(Qt::ShiftModifier)) keys |= MK_SHIFT;
  if (m.testFlag(Qt::ControlModifier)) keys |= MK_CONTROL;
  return keys;
}

// The virtual key of a Qt key, 0 for one without.
int VirtualKeyOf(int key) {
  if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)) return key;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Menu: return 0x5D;
    default: return 0;
  }
}

// What a window is shown as.
enum class Kind { kPlain, kOwnerDraw, kPush, kCheck, kRadio, kEdit };

Kind KindOf(HWND hwnd) {
  const DWORD style = StyleOf(hwnd);
  if ((style & WS_CHILD) == 0) return Kind::kPlain;
  if (IsClass(hwnd, "EDIT")) return Kind::kEdit;
  if (!IsClass(hwnd, "BUTTON")) return Kind::kPlain;
  switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX: return Kind::kCheck;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: return Kind::kRadio;
    case BS_OWNERDRAW: return Kind::kOwnerDraw;
    default: return Kind::kPush;
  }
}

// A window painted by its own procedure (or, owner-drawn, by its parent)
// into an image of its client size, which the widget shows.
class WndWidget : public QWidget {
 public:
  WndWidget(HWND hwnd, Kind kind, QWidget* parent, Qt::WindowFlags flags)
      : QWidget(parent, flags), hwnd_(hwnd), kind_(kind) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Every move counts (hover, cursor), not only drags; keys come to the
    // window that was clicked.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
  }

  HWND Handle() const { return hwnd_; }
  bool Painting() const { return painting_; }

  // A context over the image for BeginPaint (null before the widget has a
  // size), and its return.
  Dc* OpenDc() {
    if (backing_.isNull()) return nullptr;
    ++openDcs_;
    return new QtDc(&backing_);
  }
  void CloseDc(Dc* dc) {
    delete dc;
    if (openDcs_ > 0) --openDcs_;
  }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  // The user's mouse and keys go to the window layer's input entry, which
  // finds the window, makes double clicks and tracks hover and leave.
  void mousePressEvent(QMouseEvent* e) override { Mouse(e, true); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { Mouse(e, true); }
  void mouseReleaseEvent(QMouseEvent* e) override { Mouse(e, false); }
  void mouseMoveEvent(QMouseEvent* e) override {
    InjectMouse(hwnd_, MouseAction::kMove, PointOf(e->position()), KeysOf(e->modifiers()));
  }
  void wheelEvent(QWheelEvent* e) override {
    InjectMouse(hwnd_, MouseAction::kWheel, PointOf(e->position()), KeysOf(e->modifiers()),
                e->angleDelta().y());
  }
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override { Key(e, true); }
  void keyReleaseEvent(QKeyEvent* e) override { Key(e, false); }

 private:
  // An image of the widget's size; the window repaints all of it.
  void EnsureBacking();

  static POINT PointOf(const QPointF& p) {
    return POINT{static_cast<int32_t>(std::floor(p.x())), static_cast<int32_t>(std::floor(p.y()))};
  }
  void Mouse(QMouseEvent* e, bool down) {
    MouseAction a;
    switch (e->button()) {
      case Qt::LeftButton: a = down ? MouseAction::kLeftDown : MouseAction::kLeftUp; break;
      case Qt::RightButton: a = down ? MouseAction::kRightDown : MouseAction::kRightUp; break;
      case Qt::MiddleButton: a = down ? MouseAction::kMiddleDown : MouseAction::kMiddleUp; break;
      default: return;
    }
    InjectMouse(hwnd_, a, PointOf(e->position()), KeysOf(e->modifiers()));
  }
  void Key(QKeyEvent* e, bool down) {
    const int vk = VirtualKeyOf(e->key());
    if (vk != 0 && !(e->isAutoRepeat() && !down)) InjectKey(vk, down);
    if (down) {
      for (char c : Utf8ToGbk(e->text().toStdString())) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == 0x08 || b == 0x0D || b == 0x09 || b == 0x1B) InjectChar(b);
      }
    }
  }

  HWND hwnd_;
  Kind kind_;
  QImage backing_;
  bool painting_ = false;
  int openDcs_ = 0;  // contexts painting on backing_ now
};

// The window backend: widgets made, placed, shown and destroyed as the
// window layer says, the queue pumped from the Qt event loop.
class Bridge : public WindowBackend {
 public:
  Bridge() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { RunPump(); });
  }

  void WindowCreated(HWND hwnd) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { WindowCreated(h); });
    Ensure(hwnd);
  }

  void WindowDestroyed(HWND hwnd) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { WindowDestroyed(h); });
    auto it = widgets_.find(hwnd);
    if (it == widgets_.end()) return;
    QPointer<QWidget> w = it->second;
    widgets_.erase(it);
    if (w.isNull()) return;
    // Pop-ups it owns live on as windows of their own until destroyed.
    for (QObject* o : w->children()) {
      auto* c = qobject_cast<QWidget*>(o);
      if (c != nullptr && c->isWindow()) {
        const Qt::WindowFlags f = c->windowFlags();
        const bool visible = c->isVisible();
        c->setParent(nullptr, f);
        c->setVisible(visible);
      }
    }
    w->hide();
    w->deleteLater();
  }

  void WindowShown(HWND hwnd, bool visible) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { WindowShown(h, IsWindowVisible(h)); });
    QWidget* w = Ensure(hwnd);
    if (w == nullptr) return;
    Place(hwnd, w);
    w->setVisible(visible);
  }

  void WindowPlaced(HWND hwnd) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { WindowPlaced(h); });
    if (QWidget* w = Find(hwnd)) Place(hwnd, w);
  }

  void WindowChanged(HWND hwnd) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { WindowChanged(h); });
    if (QWidget* w = Find(hwnd)) Sync(hwnd, w);
  }

  void UpdatePending(HWND hwnd) override {
    if (!OnGuiThread()) return Later(hwnd, [this](HWND h) { UpdatePending(h); });
    QWidget* w = Find(hwnd);
    if (w == nullptr) return;
    RECT r{};
    if (GetUpdateRect(hwnd, &r, FALSE) && Width(r) > 0 && Height(r) > 0) {
      w->update(QRect(r.left, r.top, Width(r), Height(r)));
    } else {
      w->update();
    }
  }

  void QueueWoken() override {
    if (wakePending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        &timer_,
        [this] {
          wakePending_ = false;
          RunPump();
        },
        Qt::QueuedConnection);
  }

  RECT DesktopRect() override { return desktop_; }

  // The widget the pointer is over shows the cursor (a top-level one for
  // every child without a widget of its own).
  void CursorChanged(HWND over, uint32_t cursor) override {
    if (!OnGuiThread()) return;
    QWidget* w = Find(over);
    if (w == nullptr) return;
    if (cursor == 0) {
      w->unsetCursor();
    } else {
      w->setCursor(QCursor(ShapeOf(cursor)));
    }
  }

  Dc* BeginPaintDc(HWND hwnd, const RECT& /*clip*/) override {
    auto* w = dynamic_cast<WndWidget*>(Find(hwnd));
    return w != nullptr ? w->OpenDc() : nullptr;
  }

  void EndPaintDc(HWND hwnd, Dc* dc, const RECT& clip) override {
    auto* w = dynamic_cast<WndWidget*>(Find(hwnd));
    if (w == nullptr) {
      // The window went while painting; its widget is on its way out.
      delete dc;
      return;
    }
    w->CloseDc(dc);
    // Painted from the widget's own paint event, the image is shown next;
    // painted from the queue, the widget shows it at its next paint.
    if (w != nullptr && !w->Painting() && Width(clip) > 0 && Height(clip) > 0) {
      w->update(QRect(clip.left, clip.top, Width(clip), Height(clip)));
    }
  }

  void SetDesktop(const RECT& r, bool offscreen) {
    desktop_ = r;
    offscreen_ = offscreen;
  }

  QWidget* Find(HWND hwnd) const {
    auto it = widgets_.find(hwnd);
    return it == widgets_.end() ? nullptr : it->second.data();
  }

  // Delivers what the queue holds and sets the timer for the next due one.
  // WM_QUIT ends RunQtLoop's loop (and any modal loop inside it); outside
  // RunQtLoop it waits for the next loop to take it.
  void RunPump() {
    Pump();
    int code = 0;
    if (looping_ && TakeQuit(&code)) {
      timer_.stop();
      QCoreApplication::exit(code);
      return;
    }
    if (QuitPosted(nullptr)) return;
    const int64_t due = NextTimerDueMs();
    if (due < 0) {
      timer_.stop();
      return;
    }
    const int64_t wait = std::clamp<int64_t>(due - ClockNowMs(), 0, INT_MAX);
    timer_.start(static_cast<int>(wait));
  }

  int Run() {
    int code = 0;
    if (TakeQuit(&code)) return code;
    looping_ = true;
    QueueWoken();
    const int rc = QApplication::exec();
    looping_ = false;
    // Whatever is due still runs from the Qt events outside the loop.
    QueueWoken();
    return rc;
  }

  bool Placing() const { return placing_; }

 private:
  static bool OnGuiThread() {
    return QCoreApplication::instance() != nullptr &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
  }

  template <typename F>
  void Later(HWND hwnd, F f) {
    QMetaObject::invokeMethod(&timer_, [hwnd, f] { f(hwnd); }, Qt::QueuedConnection);
  }

  // The widget of the window, made (hidden) when it has none yet.
  QWidget* Ensure(HWND hwnd) {
    if (QWidget* w = Find(hwnd)) return w;
    if (!IsWindow(hwnd)) return nullptr;
    const DWORD style = StyleOf(hwnd);
    const Kind kind = KindOf(hwnd);
    QWidget* parent = nullptr;
    Qt::WindowFlags flags;
    if ((style & WS_CHILD) != 0) {
      parent = Ensure(GetParent(hwnd));
      if (parent == nullptr) return nullptr;
    } else {
      // A pop-up with an owner stays above its owner's window.
      if (const HWND owner = GetWindow(hwnd, GW_OWNER); owner != 0) {
        if (QWidget* o = Ensure(owner)) parent = o->window();
      }
      flags = WindowFlagsOf(style, parent != nullptr);
    }
    QWidget* w = nullptr;
    switch (kind) {
      case Kind::kPush: w = new QPushButton(parent); break;
      case Kind::kCheck: w = new QCheckBox(parent); break;
      case Kind::kRadio: w = new QRadioButton(parent); break;
      case Kind::kEdit: w = new QLineEdit(parent); break;
      case Kind::kPlain:
      case Kind::kOwnerDraw: w = new WndWidget(hwnd, kind, parent, flags); break;
    }
    w->setProperty("qel_hwnd", QVariant::fromValue<quint32>(hwnd));
    widgets_[hwnd] = w;
    Connect(hwnd, w, kind);
    Sync(hwnd, w);
    Place(hwnd, w);
    w->setVisible(IsWindowVisible(hwnd) != FALSE);
    return w;
  }

  static Qt::WindowFlags WindowFlagsOf(DWORD style, bool owned) {
    if (HasCaption(style)) return Qt::Window;
    if (owned && (style & WS_POPUP) != 0) return Qt::Tool | Qt::FramelessWindowHint;
    return Qt::Window | Qt::FramelessWindowHint;
  }

  // The controls pass a user's click or typing on to the window layer, which
  // stays the one place of their state.
  void Connect(HWND hwnd, QWidget* w, Kind kind) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      QObject::connect(b, &QAbstractButton::clicked, b, [this, hwnd] {
        SendMessageA(hwnd, BM_CLICK, 0, 0);
        if (QWidget* x = Find(hwnd)) Sync(hwnd, x);
      });
    } else if (kind == Kind::kEdit) {
      auto* e = static_cast<QLineEdit*>(w);
      QObject::connect(e, &QLineEdit::textEdited, e, [this, hwnd](const QString& s) {
        EditTypeText(hwnd, Utf8ToGbk(s.toStdString()).c_str());
        if (QWidget* x = Find(hwnd)) Sync(hwnd, x);
      });
    }
  }

  // Text, state and look from the window layer.
  void Sync(HWND hwnd, QWidget* w) {
    const DWORD style = StyleOf(hwnd);
    const QString text = FromGbk(GetWindowTextString(hwnd));
    w->setEnabled(IsWindowEnabled(hwnd) != FALSE);
    if (const LOGFONTA* lf = GetWindowFont(hwnd)) w->setFont(QtDc::MakeQFont(*lf));
    if (w->isWindow()) {
      if (w->windowTitle() != text) w->setWindowTitle(text);
      const QWidget* owner = w->parentWidget();
      const Qt::WindowFlags flags = WindowFlagsOf(style, owner != nullptr);
      if (w->windowFlags() != flags) {
        const bool visible = w->isVisible();
        w->setWindowFlags(flags);
        w->setVisible(visible);
      }
      return;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      if (b->text() != text) b->setText(text);
      if (b->isCheckable() || qobject_cast<QCheckBox*>(b) != nullptr ||
          qobject_cast<QRadioButton*>(b) != nullptr) {
        const LRESULT check = SendMessageA(hwnd, BM_GETCHECK, 0, 0);
        if (auto* c = qobject_cast<QCheckBox*>(b)) {
          c->setTristate(check == BST_INDETERMINATE);
          c->setCheckState(check == BST_CHECKED         ? Qt::Checked
                           : check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                        : Qt::Unchecked);
        } else {
          // A radio button of the window layer is not grouped by Qt.
          b->setAutoExclusive(false);
          b->setChecked(check == BST_CHECKED);
        }
      }
      return;
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      if (e->text() != text) e->setText(text);
      e->setReadOnly((style & ES_READONLY) != 0);
      e->setEchoMode((style & ES_PASSWORD) != 0 ? QLineEdit::Password : QLineEdit::Normal);
      return;
    }
  }

  // Position and size from the window layer: a child in its parent's
  // client area, a window on the screen (its frame's corner there, its
  // client size as the widget's size).
  void Place(HWND hwnd, QWidget* w) {
    RECT client{};
    if (!GetClientRect(hwnd, &client)) return;
    const int cw = std::min(Width(client), kMaxBackingSide);
    const int ch = std::min(Height(client), kMaxBackingSide);
    placing_ = true;
    if (w->isWindow()) {
      // A window's widget is its client area; the window manager draws a
      // frame around it as it likes.
      RECT wr{};
      GetWindowRect(hwnd, &wr);
      POINT at{0, 0};
      ClientToScreen(hwnd, &at);
      const bool full = !HasCaption(StyleOf(hwnd)) && wr.left <= desktop_.left &&
                        wr.top <= desktop_.top && wr.right >= desktop_.right &&
                        wr.bottom >= desktop_.bottom;
      const QRect g(at.x, at.y, cw, ch);
      if (w->geometry() != g) w->setGeometry(g);
      // A window without caption covering the desktop is the full-screen
      // frame (offscreen there is no screen to fill: its size is the
      // window's).
      const Qt::WindowStates st = w->windowState();
      if (!offscreen_ && full != st.testFlag(Qt::WindowFullScreen)) {
        w->setWindowState(full ? (st | Qt::WindowFullScreen) : (st & ~Qt::WindowFullScreen));
      }
    } else {
      // The client area inside the parent's (a bordered child's frame is
      // not drawn).
      POINT at{0, 0}, origin{0, 0};
      ClientToScreen(hwnd, &at);
      ClientToScreen(GetParent(hwnd), &origin);
      const QRect g(at.x - origin.x, at.y - origin.y, cw, ch);
      if (w->geometry() != g) w->setGeometry(g);
    }
    placing_ = false;
  }

  std::unordered_map<HWND, QPointer<QWidget>> widgets_;
  QTimer timer_;
  std::atomic<bool> wakePending_{false};
  RECT desktop_{0, 0, 1280, 800};
  bool offscreen_ = false;
  bool placing_ = false;
  bool looping_ = false;
};

void WndWidget::EnsureBacking() {
  const QSize want(std::min(width(), kMaxBackingSide), std::min(height(), kMaxBackingSide));
  if (backing_.size() == want) return;
  // Resized from inside its own painting: the image changes once the
  // painting is over.
  if (painting_ || openDcs_ > 0) {
    update();
    return;
  }
  QImage next(want, QImage::Format_RGB32);
  next.fill(kButtonFace);
  if (!backing_.isNull()) {
    QPainter p(&next);
    p.drawImage(0, 0, backing_);
  }
  backing_ = std::move(next);
  // What the window drew before is only a stand-in until it paints anew.
  if (kind_ == Kind::kPlain) InvalidateRect(hwnd_, nullptr, TRUE);
}

void WndWidget::paintEvent(QPaintEvent* e) {
  EnsureBacking();
  if (backing_.isNull()) return;
  painting_ = true;
  if (kind_ == Kind::kOwnerDraw) {
    // The parent draws the button (WM_DRAWITEM) over its face each time.
    backing_.fill(kButtonFace);
    QtDc dc(&backing_);
    SendMessageA(hwnd_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(static_cast<Dc*>(&dc)), 0);
    ValidateRect(hwnd_, nullptr);
  } else {
    UpdateWindow(hwnd_);
  }
  painting_ = false;
  QPainter p(this);
  p.drawImage(e->rect(), backing_, e->rect());
}

void WndWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (g_bridge != nullptr && !g_bridge->Placing() && isWindow() && IsWindow(hwnd_)) {
    // The user (or the window manager) resized the window.
    RECT wr{}, cr{};
    GetWindowRect(hwnd_, &wr);
    GetClientRect(hwnd_, &cr);
    if (Width(cr) != width() || Height(cr) != height()) {
      SetWindowPos(hwnd_, 0, 0, 0, width() + Width(wr) - Width(cr),
                   height() + Height(wr) - Height(cr), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  EnsureBacking();
}

void WndWidget::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  if (g_bridge == nullptr || g_bridge->Placing() || !isWindow() || !IsWindow(hwnd_)) return;
  // The user (or the window manager) moved the window: its frame goes
  // with the client area.
  RECT wr{};
  GetWindowRect(hwnd_, &wr);
  POINT at{0, 0};
  ClientToScreen(hwnd_, &at);
  const QPoint now = geometry().topLeft();
  if (at.x != now.x() || at.y != now.y()) {
    SetWindowPos(hwnd_, 0, wr.left + now.x() - at.x, wr.top + now.y() - at.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void WndWidget::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  // Off a child the next move (over its parent or a sibling) tells where
  // the pointer is; off a window it has left them all.
  if (isWindow()) InjectMouse(0, MouseAction::kLeave, POINT{});
}

void WndWidget::closeEvent(QCloseEvent* e) {
  // The window decides: WM_CLOSE, whose default destroys it (and with it
  // this widget). Sent from the loop, not from inside Qt's close handling.
  e->ignore();
  const HWND hwnd = hwnd_;
  QMetaObject::invokeMethod(
      this, [hwnd] { SendMessageA(hwnd, WM_CLOSE, 0, 0); }, Qt::QueuedConnection);
}

void AddOwnedPopups(QWidget* top, const QPoint& origin, QPainter* p) {
  for (QObject* o : top->children()) {
    auto* c = qobject_cast<QWidget*>(o);
    if (c == nullptr || !c->isWindow() || !c->isVisible()) continue;
    p->drawPixmap(c->geometry().topLeft() - origin, c->grab());
    AddOwnedPopups(c, origin, p);
  }
}

void UseFontAliasesBesideProgram() {
  if (!qEnvironmentVariableIsEmpty("FONTCONFIG_FILE")) return;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto conf = exe.parent_path() / "fonts.conf";
  if (std::filesystem::is_regular_file(conf, ec)) qputenv("FONTCONFIG_FILE", conf.c_str());
}

}  // namespace

bool InstallQtBridge(int* argc, char** argv) {
  if (g_bridge != nullptr) return true;
  QCoreApplication* existing = QCoreApplication::instance();
  if (existing != nullptr && qobject_cast<QApplication*>(existing) == nullptr) return false;
  if (existing == nullptr) {
    UseFontAliasesBesideProgram();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int defaultArgc = 1;
    static char arg0[] = "qel";
    static char* defaultArgv[] = {arg0, nullptr};
    if (argc == nullptr || argv == nullptr) {
      argc = &defaultArgc;
      argv = defaultArgv;
    }
    // Lives as long as the process, like the painter backend's application.
    new QApplication(*argc, argv);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  InstallQtBackend();
  auto* bridge = new Bridge();
  // The desktop is the primary screen; offscreen, where the screen is a
  // made-up one, the window layer's own default.
  const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
  RECT desktop = bridge->DesktopRect();
  if (const QScreen* s = QGuiApplication::primaryScreen(); s != nullptr && !offscreen) {
    const QRect g = s->geometry();
    desktop = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  }
  bridge->SetDesktop(desktop, offscreen);
  g_bridge = bridge;
  SetWindowBackend(bridge);
  SetMessageBoxHook([](HWND owner, const std::string& text, const std::string& caption, UINT type) {
    // Off the GUI thread the box shows without an owner widget.
    QWidget* parent = nullptr;
    const QCoreApplication* app = QCoreApplication::instance();
    if (g_bridge != nullptr && owner != 0 && app != nullptr &&
        QThread::currentThread() == app->thread()) {
      if (QWidget* w = g_bridge->Find(owner)) parent = w->window();
    }
    return ShowQtMessageBox(parent, text, caption, type);
  });
  SetMenuHook([](HWND owner, const std::vector<MenuItem>& items, POINT at, UINT) -> UINT {
    const QCoreApplication* app = QCoreApplication::instance();
    if (g_bridge == nullptr || app == nullptr || QThread::currentThread() != app->thread()) {
      return 0;  // menus belong to the GUI thread
    }
    QWidget* parent = g_bridge->Find(owner);
    QMenu menu(parent != nullptr ? parent->window() : nullptr);
    menu.setObjectName(kPopupMenuObjectName);
    for (const MenuItem& item : items) {
      if ((item.flags & MF_SEPARATOR) != 0) {
        menu.addSeparator();
        continue;
      }
      // A tab in the text puts the rest at the right, as QMenu shows
      // shortcuts.
      QAction* a = menu.addAction(FromGbk(item.text));
      a->setEnabled(MenuItemEnabled(item));
      a->setData(QVariant::fromValue<quint32>(item.id));
    }
    const QAction* chosen = menu.exec(QPoint(at.x, at.y));
    return chosen != nullptr ? chosen->data().toUInt() : 0;
  });
  return true;
}

int RunQtLoop() { return g_bridge != nullptr ? g_bridge->Run() : -1; }

bool GrabWindowPng(HWND topLevel, const std::string& path) {
  QWidget* w = WidgetOf(topLevel);
  if (w == nullptr) return false;
  w = w->window();
  QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  {
    QPainter p(&img);
    AddOwnedPopups(w, w->geometry().topLeft(), &p);
  }
  return img.save(QString::fromStdString(path), "PNG");
}

QWidget* WidgetOf(HWND hwnd) { return g_bridge != nullptr ? g_bridge->Find(hwnd) : nullptr; }

}  // namespace plat
