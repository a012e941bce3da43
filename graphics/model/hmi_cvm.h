// CHmiCvm: the script machine that drawing objects own. Besides the general
// built-ins of CCvm it offers the picture built-ins (1000 to 2199): objects
// of the picture, navigation, ActiveX and plug-in calls, database and local
// tag values, window controls and device control.
//
// Scripts are untrusted, and so is everything they hand over: every name,
// text and buffer is a machine address and is copied out (bounded,
// NUL-terminated) before it reaches the view or the host, and every answer
// is copied back bounded by the block it goes to. The view and host get the
// machine's own copies, never pointers into its memory.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/doc/obj_context.h"
#include "graphics/doc/script_host.h"
#include "graphics/model/script_memory.h"
#include "script/cvm.h"
#include "platform/core/win_types.h"

class CPicObj;
class CDrawObj;

// Failure codes of the picture built-ins; each stops the run with 2001.
constexpr int kHmiBadCell = 2;            // tag and device groups: count or cell
constexpr int kHmiNotAddress = 16396;     // objects and ActiveX
constexpr int kHmiNoCountCell = 16435;    // + i: cell i of an ActiveX call
constexpr int kHmiBadOcxCount = 16692;
constexpr int kHmiNotAddressTag = 16693;  // pictures and tags
constexpr int kHmiWrongObject = 16695;
constexpr int kHmiCallFailed = 16696;

// The machine is also the script memory its plug-in and control calls
// reach (an address maps to host bytes of one block of its arena) and the
// machine the actions' scripts start (ScriptMachine).
class CHmiCvm : public CCvm, public ScriptMemory, public ScriptMachine {
 public:
  CHmiCvm() = default;

  // ScriptMachine: the initialisation entry, the main entry, the plug-in
  // event entry, and whether a run is under way.
  void StartInit() override { RunInit(); }
  void StartMain() override { Run(MainEntry()); }
  int StartPlugEvent(int32_t nEvent, uint32_t pargs) override { return RunPlugEvent(nEvent, pargs); }
  bool IsRunning() const override { return Running(); }

  uint8_t* Block(uint32_t addr, uint32_t* left) override { return BlockAt(addr, left); }

  // The run context the owning object hands over: picture (may be null),
  // owner, view window, host window and the spare word (kept, not used).
  // All borrowed; they outlive the machine.
  void SetContext(const ObjContext& ctx);
  const ObjContext& Context() const { return ctx_; }

  // Clears the accumulator to int 0, then routes n: below 1000 to the
  // general built-ins, 1000-1099 objects, 1100-1199 pictures, 1200-1299
  // ActiveX and plug-ins, 1500-1599 tags, 1600-1699 controls, 2100-2199
  // devices; any other number gives 1.
  int CallFunction(int32_t n) override;
  virtual int CallObject(int32_t n);
  virtual int CallPicture(int32_t n);
  virtual int CallOcx(int32_t n);
  virtual int CallTag(int32_t n);
  virtual int CallControl(int32_t n);
  virtual int CallDevice(int32_t n);

  // Protocol sizes of db_ctrl's outputs and its data.
  static constexpr size_t kCtrlTextSize = 96;
  static constexpr size_t kCtrlDataSize = 400;

 private:
  // The object named by the text at a cell's address (null or empty: the
  // owner): 0 and *out (null when none bears the name), or kBiBadAddress.
  int FindObject(const VmValue& name, CDrawObj** out);
  // The cells of a fixed-count function that needs the picture: 1 without
  // a picture or for a number no function bears, else PopArgs's result.
  int PopPictureArgs(int32_t n);
  // Invalidates the object's area in the view, with erasing.
  void Repaint(CDrawObj* obj);
  // Pops a counted tag call (count cell first).
  int PopTagCells(int32_t n);
  // Copies a text or blob answer of `length` bytes into the buffer at
  // bufArg, whose size the script claims in sizeArg (clamped to its block).
  int CopyOut(const VmValue& buf, int32_t claimed, const uint8_t* data, size_t length);

  ObjContext ctx_{};
};
