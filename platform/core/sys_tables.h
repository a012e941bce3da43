// Fixed system values that end up in stored pictures: the colours and the
// default font an object or picture takes at construction. They are fixed
// here (not read from a desktop theme) so that a new picture stores the same
// bytes on every machine.
#pragma once

#include "platform/core/win_types.h"

namespace plat {

// System colour indices.
constexpr int COLOR_SCROLLBAR = 0;
constexpr int COLOR_BACKGROUND = 1;
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_BTNHIGHLIGHT = 20;

constexpr COLORREF kBtnFaceColor = 0x00C8D0D4;

// The colour of a system colour index; black for an index the table lacks.
COLORREF GetSysColor(int index);

// The default GUI font: height -12, weight 400, GB2312 character set, face
// "宋体" (GBK bytes), every other field 0.
LOGFONTA DefaultGuiFont();

}  // namespace plat
