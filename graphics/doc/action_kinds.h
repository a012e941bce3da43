// The action kinds: nine that change their object's look from a value
// (or run their script instead) and the event action that answers mouse,
// button, input-field and plug-in events with its script or a link to
// another picture. Each stores the base fields first, then its own; each
// kind's Execute is its effect as the action run time gives it (the run
// time's action_effects).
#pragma once

#include <cstdint>
#include <string>

#include "graphics/doc/action.h"

enum ActionKind : int {
  kActScript = 0,
  kActTagVal = 1,
  kActColor = 2,
  kActFillColor = 3,
  kActFlash = 4,
  kActShowHide = 5,
  kActRoll = 6,
  kActMove = 7,
  kActPerFill = 8,
  kActPointer = 9,
};

// Value output: the value's text goes to the owner's SetText.
class CActTagVal : public CAction {
 public:
  CActTagVal();
  int32_t decimals = 2;  // forced into 0..6 when a double is printed

  const char* ArchiveClassName() const override { return "CActTagVal"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActTagVal; }
  int Execute(HWND view) override;
};

// Colour by value ranges: segment 0 takes values up to threshold 0,
// segment i values above threshold i-1 up to threshold i.
class CActColor : public CAction {
 public:
  static constexpr int kSegments = 10;
  CActColor();
  int32_t segments = 2;
  COLORREF colors[kSegments] = {};
  std::string thresholdText = "0\t1\t";
  // From the text, at load and when the picture goes live.
  double thresholds[kSegments] = {};
  int32_t intThresholds[kSegments] = {};

  const char* ArchiveClassName() const override { return "CActColor"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActColor; }
  int Execute(HWND view) override;
  void Bind(const ObjContext& ctx) override;
  // Cuts the text into tab-ended entries (at most ten; a piece without a
  // tab is ignored) and reads each as a double and as an integer.
  void ParseThresholds();
};

// As the colour action, into the owner's fill colour.
class CActFillColor : public CActColor {
 public:
  const char* ArchiveClassName() const override { return "CActFillColor"; }
  int GetKind() const override { return kActFillColor; }
  int Execute(HWND view) override;
};

// Blinks the owner while the value is not zero.
class CActFlash : public CAction {
 public:
  CActFlash();
  uint32_t spare = 0;  // stored; nothing interprets it
  bool firstRun = true;
  int savedVisible = 1;

  const char* ArchiveClassName() const override { return "CActFlash"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActFlash; }
  int Execute(HWND view) override;
};

// Shows the owner while the value is not zero.
class CActShowHide : public CAction {
 public:
  const char* ArchiveClassName() const override { return "CActShowHide"; }
  int GetKind() const override { return kActShowHide; }
  int Execute(HWND view) override;

 protected:
  bool TakesOwner(CDrawObj* owner) const override;
};

// Turns the owner by the step: continuously (mode 0) or once and back.
class CActRoll : public CAction {
 public:
  CActRoll();
  uint32_t mode = 0;
  int32_t step = 30;  // degrees
  bool rotated = false;

  const char* ArchiveClassName() const override { return "CActRoll"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActRoll; }
  int Execute(HWND view) override;

 protected:
  bool TakesOwner(CDrawObj* owner) const override;
};

// Movement: only its script runs; the move text is carried and stored.
class CActMove : public CAction {
 public:
  std::string moveText;

  const char* ArchiveClassName() const override { return "CActMove"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActMove; }
};

// Percentage fill: the owner's level from the value's place in min..max.
class CActPerFill : public CAction {
 public:
  CActPerFill();
  double minimum = 0.0;
  double maximum = 100.0;
  uint32_t direction = 0;         // a levelDirection value
  COLORREF barColor = 0x00FFFF;  // yellow

  const char* ArchiveClassName() const override { return "CActPerFill"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActPerFill; }
  int Execute(HWND view) override;
};

// Meter pointer: turns a line or arrow between two angles.
class CActPointer : public CAction {
 public:
  CActPointer();
  double minimum = 0.0;
  double maximum = 100.0;
  int32_t startAngle = 180;
  int32_t endAngle = 270;

  const char* ArchiveClassName() const override { return "CActPointer"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return kActPointer; }
  int Execute(HWND view) override;

 protected:
  bool TakesOwner(CDrawObj* owner) const override;
};

// Answers an event (its code is also its kind and its trigger) with its
// script, or with "link\n<picture>" by asking the view's host to show the
// picture.
class CActEvent : public CAction {
 public:
  // As created from an archive: code 100, trigger 0, both then read.
  CActEvent();
  explicit CActEvent(int code);
  uint32_t eventCode = 100;
  std::string targetText;

  const char* ArchiveClassName() const override { return "CActEvent"; }
  void Serialize(plat::Archive& ar) override;
  int GetKind() const override { return static_cast<int>(eventCode); }
  int Execute(HWND view) override;
  void GetTip(std::string& out) const override { out = targetText; }
};
