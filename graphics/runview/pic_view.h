// CPicView: the run-time picture window. Every window of the class
// "YMRUNCTRLV4" is one: a host creates it (a child with control id 1000,
// or a pop-up), hands it the host window (PIC_SETHOST) and picture bytes
// (PIC_LOADPICDATA), and answers the data requests the view sends it. The
// view owns the picture, drives it with a 110 ms timer (tick and cycle
// events), keeps the database values its objects ask for and refreshes
// them through the host on every fifth tick, paints double-buffered, and
// shows a red-on-yellow band while the host says it is not connected.
//
// Everything runs on the thread that owns the window. Picture bytes that
// do not load leave the view empty (nResult 1); a load that arrives while
// the view is walking its own objects (their events may make the host send
// one) is read at once and put in place when the walk returns.
//
// The view shows the picture at zoom 100 % from the origin; input,
// scrolling, zoom and tips come with the view's input handling.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/value_records.h"
#include "graphics/doc/geometry.h"
#include "graphics/doc/obj_context.h"
#include "graphics/protocol/hmi_request.h"
#include "graphics/runview/value_cache.h"
#include "platform/core/win_types.h"
#include "platform/wnd/wnd_msg.h"

class CPicObj;
class CDrawObj;
namespace plat {
class Dc;
}

inline constexpr char kPicRunClass[] = "YMRUNCTRLV4";
inline constexpr uintptr_t kViewTimerId = 1;
inline constexpr UINT kViewTickMs = 110;
// The refresh runs on ticks 4, 9, 14, ...
inline constexpr unsigned kRefreshEvery = 5;
// The host's answer while it has no connection to the database.
inline constexpr int kNotConnected = 31;
// "正在连接实时库..." in GBK, drawn at (0, 0) within this rectangle.
inline constexpr char kBandText[] = "\xd5\xfd\xd4\xda\xc1\xac\xbd\xd3\xca\xb5\xca\xb1\xbf\xe2...";
inline constexpr RECT kBandRect{0, 0, 320, 30};
inline constexpr COLORREF kBandTextColor = 0x0000FF;
inline constexpr COLORREF kBandBackColor = 0x00FFFF;
// The class background (the stock light-grey brush).
inline constexpr COLORREF kViewBackground = 0xC0C0C0;
// Picture bytes above this are refused as they are (a picture file is at
// most 64 MB).
inline constexpr uint64_t kMaxPicBytes = 64ull << 20;

class CPicView final : public plat::WndObject {
 public:
  explicit CPicView(HWND hwnd);
  ~CPicView() override;
  CPicView(const CPicView&) = delete;
  CPicView& operator=(const CPicView&) = delete;

  // Every message of the window (the object takes them all).
  bool OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

  // ---- the operations behind the messages ----
  // Replaces the picture by the archive in the block's bytes and takes the
  // block's host. 0 loaded (or, during a walk, read and waiting for the
  // walk to end); 1 when the bytes do not load: the view is then empty.
  int LoadPicData(const PicDataBlock& block);
  // One timer tick: events to every object, then on every fifth tick the
  // string and numeric refreshes and the band.
  void OnTick();
  // PIC_GETTAGVAL / PIC_GETTAGVARVAL: 0 found.
  int GetTagVal(const char* name, CBaseVal* out);
  int GetTagVarVal(const char* name, CVarVal* out);
  int RefreshNumValues();
  int RefreshVarValues();
  // Paints the area `clip` (client coordinates) into `dc` through a memory
  // context over it.
  void Paint(plat::Dc* dc, const RECT& clip);

  // ---- state, for hosts' tests and benches ----
  HWND Window() const { return hwnd_; }
  HWND Host() const { return host_; }
  CPicObj* Picture() const { return pic_.get(); }
  unsigned Tick() const { return tick_; }
  bool Connected() const { return connected_ != 0; }
  void GetExtent(int32_t* cx, int32_t* cy) const {
    *cx = extentCx_;
    *cy = extentCy_;
  }
  int32_t ZoomPercent() const { return static_cast<int32_t>(zoom_ * 100.0 + 0.5); }
  const CValueCaches& Caches() const { return caches_; }
  // Pictures put in place (loads that went through, also empty ones).
  uint64_t LoadsApplied() const { return loadsApplied_; }

 private:
  // A picture read and waiting to be put in place (null: the empty view).
  struct PendingLoad {
    std::unique_ptr<CPicObj> picture;
    HWND host = 0;
  };

  void HandleRequest(HmiRequest* rec);
  void OnCreate();
  void OnDestroy();
  void OnPaint();
  // Releases the shown picture's run-time side and deletes it.
  void DropPicture();
  // Steps 1 to 7 of a load with a picture already read (or none).
  void ApplyLoad(PendingLoad load);
  // Walks run through here: a load arriving inside waits for the outermost
  // walk to return.
  template <class Fn>
  void Walk(Fn&& fn);
  void RunPendingLoads();
  void Forward(const HmiRequest& rec);
  void SendViewPos();
  ObjContext Context();

  HWND hwnd_;
  std::unique_ptr<CPicObj> pic_;
  HWND host_ = 0;
  int32_t extentCx_ = 0;
  int32_t extentCy_ = 0;
  RECT dirty_{0, 0, 0, 0};
  int connected_ = 0;
  CValueCaches caches_;
  uintptr_t timer_ = 0;
  unsigned tick_ = 0;
  CDrawObj* pressed_ = nullptr;
  double zoom_ = 1.0;
  int32_t originX_ = 0;
  int32_t originY_ = 0;
  ViewTransform transform_;
  int walkDepth_ = 0;
  std::vector<PendingLoad> pending_;
  uint64_t loadsApplied_ = 0;
};

// The class procedure: the first message of a window makes its view.
LRESULT PicRunWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Registers "YMRUNCTRLV4" (CS_GLOBALCLASS | CS_DBLCLKS, light-grey
// background) and puts the picture run time in place; FALSE when a class
// of that name exists already.
BOOL RegisterPicRunClass();
// Unregisters it; TRUE when it was registered.
BOOL UnregisterPicRunClass();
// The view of a window of the class, null for any other handle.
CPicView* PicViewOf(HWND hwnd);
