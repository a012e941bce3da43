// The demonstration project's start picture, main.ym: the five example tags
// of the simulation driver as a table (description, value, unit, time), a
// tank filled by DEV.demof32v, a dial turned by DEV.demof64v, a lamp
// coloured by DEV.demok101 and a clock text set by a script. The layout is
// kept here as data, so the checks of a running demo (demo_verify) look at
// the same places the picture was drawn at.
#pragma once

#include <array>
#include <string>

#include "graphics/doc/pic_obj.h"

namespace demoproj {

// One example tag of mockdev (its "example" table) as the demo shows it.
struct DemoTag {
  const char* name;         // database tag name: device "DEV" + '.' + driver tag
  const char* description;  // UTF-8, as the driver's example gives it
  const char* unit;
  int decimals;       // of the value text
  bool everySecond;   // a new value every second (the sines)
};

inline constexpr std::array<DemoTag, 5> kDemoTags = {{
    {"DEV.demok101", "101\xe7\xba\xbf\xe8\xb7\xaf\xe6\x96\xad\xe8\xb7\xaf\xe5\x99\xa8\xe7\x8a\xb6\xe6\x80\x81", "", 0,
     false},
    {"DEV.demoi32v", "\xe7\xa4\xba\xe4\xbe\x8b" "32\xe4\xbd\x8d\xe6\x95\xb4\xe6\x95\xb0", "Kw", 0, false},
    {"DEV.demof32v", "\xe7\xa4\xba\xe4\xbe\x8b" "32\xe4\xbd\x8d\xe6\xb5\xae\xe7\x82\xb9\xe6\x95\xb0", "Kv", 2, true},
    {"DEV.demoi64v", "\xe7\xa4\xba\xe4\xbe\x8b" "64\xe4\xbd\x8d\xe6\x95\xb4\xe6\x95\xb0", "Kw", 0, false},
    {"DEV.demof64v", "\xe7\xa4\xba\xe4\xbe\x8b" "64\xe4\xbd\x8d\xe6\xb5\xae\xe7\x82\xb9\xe6\x95\xb0", "Kv", 2, true},
}};

// Picture units; one unit is one pixel (zoom 100 %, origin 0, 0).
struct Box {
  int left, top, right, bottom;
};

inline constexpr int kPictureWidth = 1280;
inline constexpr int kPictureHeight = 800;
// The value areas: what changes on screen while values arrive.
inline constexpr Box kTankBox{90, 380, 290, 700};
inline constexpr Box kDialBox{430, 380, 750, 700};
inline constexpr Box kLampBox{900, 470, 1010, 580};
inline constexpr Box kClockBox{900, 24, 1240, 64};
// The value text shown before a tag's first value.
inline constexpr const char* kNoValueText = "----";
// The local tag the clock script writes.
inline constexpr const char* kClockTag = "clock";
// The picture's cycle: the scripts and value actions run on every tick of
// the view's timer, so the clock shows each new second at once.
inline constexpr int kPictureCycleMs = 100;

// The script source of a table row's time text (GBK is ASCII here): the
// local time of the moment the tag's value was seen to change.
std::string TimeScript(const char* tag);
// The clock's script: "Y-M-D h:m:s" into its own text and the local tag.
std::string ClockScript();

// Builds the picture. Its scripts are compiled with the compiler program at
// `compiler` (the real quillc); false with the compiler's messages in
// *error when one does not compile.
bool BuildDemoPicture(const std::string& compiler, CPicObj* pic, std::string* error);

}  // namespace demoproj
