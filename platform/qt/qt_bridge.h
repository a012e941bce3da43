// The widget bridge: the window layer (platform/wnd) shown with Qt widgets.
//
// Once installed, every window of the window layer that is shown gets a
// QWidget: a top-level frame (without caption and frame when its style has
// no WS_CAPTION), a child widget inside its parent's, an owned pop-up as a
// window of its own kept above its owner. Positions and sizes follow the
// window layer; a user resizing a frame resizes the window (WM_SIZE) and
// the close button sends WM_CLOSE (the widget goes only when the window is
// destroyed). Windows paint through BeginPaint into a device context over
// the widget's own image, which the widget then shows. BUTTON and EDIT
// windows are Qt's own buttons, check boxes, radio buttons and line edits
// showing the window's text and state (owner-drawn buttons are painted by
// their parent through WM_DRAWITEM). Timers and posted messages run from
// the Qt event loop; MessageBoxA shows a QMessageBox. The user's mouse
// (presses, moves with or without a button, wheel, leaving a window) and
// keys go to the window layer's input entry (InjectMouse, InjectKey,
// InjectChar), which routes them; the cursor SetCursor chooses shows over
// the widget the pointer is on. TrackPopupMenuTable shows a QMenu (on the
// GUI thread; from another thread the menu is dismissed).
//
// Everything here runs on the GUI thread (the thread that installed it).
#pragma once

#include <string>

#include "platform/core/win_types.h"

class QWidget;

namespace plat {

// Makes the QApplication when there is none (argc and argv are kept by it
// and must outlive it; null for none), installs the painter backend, the
// window backend and the message-box hook, and takes the desktop rectangle
// from the primary screen (offscreen, whose screen is made up: the window
// layer's default 0, 0, 1280, 800). Without a display (no DISPLAY or
// WAYLAND_DISPLAY and no QT_QPA_PLATFORM chosen) the windows live on Qt's
// offscreen platform, where they can still be grabbed. False when another
// kind of Qt application (one without widgets) exists already.
bool InstallQtBridge(int* argc, char** argv);

// Runs the Qt event loop until WM_QUIT is taken from the queue; its code.
int RunQtLoop();

// Paints the top-level window (with its children and the visible pop-ups
// it owns, placed as on screen) and writes it as PNG. False for a handle
// that has no widget or when the file cannot be written.
bool GrabWindowPng(HWND topLevel, const std::string& path);

// The widget showing the window, null when it has none (for tests).
QWidget* WidgetOf(HWND hwnd);

// The object name of every pop-up menu, for tests and grabs to find it.
inline constexpr const char* kPopupMenuObjectName = "qel_popup_menu";

}  // namespace plat
