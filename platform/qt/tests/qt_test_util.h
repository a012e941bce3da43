// Pixel test helpers: a white RGB32 surface, COLORREF probes, and the
// actual image written next to the test's output when a probe fails.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <functional>
#include <string>

#include "platform/core/win_types.h"

namespace qttest {

inline QImage Surface(int w, int h, COLORREF fill = 0xFFFFFF) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor(GetRValue(fill), GetGValue(fill), GetBValue(fill)));
  return img;
}

// The pixel as a COLORREF 0x00BBGGRR.
inline COLORREF At(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return RGB(static_cast<BYTE>(qRed(p)), static_cast<BYTE>(qGreen(p)), static_cast<BYTE>(qBlue(p)));
}

// Largest channel difference between two colours.
inline int Distance(COLORREF a, COLORREF b) {
  int d = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF), y = static_cast<int>((b >> shift) & 0xFF);
    d = std::max(d, x > y ? x - y : y - x);
  }
  return d;
}

// Writes the image as <test name>.png in the working folder for a person to
// look at; call it when a probe failed.
inline void DumpOnFailure(const QImage& img) {
  if (!testing::Test::HasFailure()) return;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".png";
  img.save(QString::fromStdString(name));
  ADD_FAILURE() << "actual image written to " << name;
}

// Runs Qt's events until the condition holds; false after boundMs.
inline bool WaitFor(const std::function<bool()>& done, int boundMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace qttest
