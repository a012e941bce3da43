// Message boxes on screen: the window layer's MessageBoxA shown as a
// QMessageBox once the widget bridge is installed.
#pragma once

#include <string>

#include "platform/core/win_types.h"

class QWidget;

namespace plat {

// Shows a modal box over `parent` (null: over nothing) and waits for the
// user. The texts are GBK; `type` takes the MB_ button set and icon. The
// answer is IDOK, IDCANCEL, IDYES or IDNO; a box closed without a button
// answers what Escape means for its buttons (Cancel, else No, else OK).
// From another thread the box is shown on the GUI thread and the caller
// waits for it.
int ShowQtMessageBox(QWidget* parent, const std::string& gbkText, const std::string& gbkCaption,
                     UINT type);

// The object name every such box carries, for tests and grabs to find it.
inline constexpr const char* kMessageBoxObjectName = "qel_message_box";

}  // namespace plat
