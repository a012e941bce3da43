// The checks of a running demo: two grabs of the run-time program's frame
// taken 1.2 s apart, and the texts its main view painted last (lines
// "x<TAB>y<TAB>text", UTF-8), against the values the database holds, read
// with qel4tool as a user would.
#pragma once

#include <QImage>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/demoproj/demo_picture.h"

namespace demoproj {

// One text the view painted.
struct PaintedText {
  int x = 0, y = 0;
  std::string text;  // UTF-8
};

// Lines "x<TAB>y<TAB>text"; false with the line number for a line of
// another form. At most kMaxTextLines lines of at most 4096 bytes.
inline constexpr size_t kMaxTextLines = 100000;
bool ParsePaintedTexts(std::string_view file, std::vector<PaintedText>* out, std::string* error);

// The texts of one table row: the first text after the row's description
// is its value, and the first "hh:mm:ss" text among the two after the
// value is its time (the unit between them may be empty and not painted).
struct RowTexts {
  std::string value, time;
};
bool FindRow(const std::vector<PaintedText>& texts, const DemoTag& tag, RowTexts* out, std::string* error);

// A value of the database: its time (seconds since 1970, fractions kept)
// and its value text as qel4tool prints it.
struct Sample {
  double time = 0.0;
  std::string value;
};
using SampleMap = std::map<std::string, std::vector<Sample>>;

// Adds the good rows (quality 0, status 0) of the output of
// "qel4tool his at ..." (tab-separated, heading first) to *out.
void ParseHisAt(std::string_view output, SampleMap* out);

// Whether a value text with `decimals` decimals shows the sample's value
// (qel4tool prints six significant digits).
bool ShowsValue(const std::string& text, int decimals, const std::string& sample);

// "hh:mm:ss" as seconds of the day; -1 for another form.
int SecondsOfDay(const std::string& text);

// How far apart two images are inside a picture box (grown by `margin`
// pixels on each side, cut to the images): the number of pixels whose
// colour differs by more than a little.
int64_t ChangedPixels(const QImage& a, const QImage& b, const Box& box, int margin);

// Everything verify needs of the database.
struct ServerArgs {
  std::string tool;      // qel4tool's absolute path
  std::string server;    // ADDR:PORT
  std::string user;
  std::string password;  // never on a command line
};

// The whole check; each fault is one line in *faults (empty: passed).
// `textsTime` is when the texts were written (seconds since 1970).
void VerifyDemo(const QImage& grab1, const QImage& grab2, const std::vector<PaintedText>& texts,
                double textsTime, const ServerArgs& server, std::vector<std::string>* faults,
                std::vector<std::string>* notes);

}  // namespace demoproj
