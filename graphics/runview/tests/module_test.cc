// ymrunv4.so loaded as a host loads it: loading registers the class, and a
// window of it shows a picture whose objects ask the host for values. The
// test program links the picture document only (to write picture bytes),
// not the view: everything the window does comes from the module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/value_records.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/protocol/hmi_request.h"
#include "platform/dynlib/dynlib.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace module_test {

// A host keeping the names it was asked for.
class NameHost : public plat::WndObject {
 public:
  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != WM_HMIREQUEST) return false;
    *result = 0;
    HmiRequest* rec = HmiRequestFrom(w, l);
    if (rec == nullptr) return true;
    rec->dwAck = HMIREQ_ACK;
    if (rec->nCode == HSV_READREAL) {
      auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
      auto* recs = HmiSlotAsPtr<CNameBaseVal>(block->slot[0]);
      for (int32_t i = 0; i < HmiSlotAsInt(block->slot[1]); ++i) names.emplace_back(recs[i].name);
    }
    rec->nResult = 0;
    return true;
  }
  std::vector<std::string> names;
};

int Send(HWND target, int32_t code, intptr_t pArg) {
  HmiRequest rec{};
  rec.nCode = code;
  rec.pArg = pArg;
  plat::SendMessageA(target, WM_HMIREQUEST, HmiGuardOf(&rec), reinterpret_cast<LPARAM>(&rec));
  return rec.dwAck == HMIREQ_ACK ? rec.nResult : -1;
}

TEST(RunModule, LoadingRegistersTheClassWhoseWindowsRunPictures) {
  EXPECT_FALSE(plat::IsClassRegistered("YMRUNCTRLV4"));
  ASSERT_NE(plat::LoadLibrary(YMRUNV4_PATH), nullptr) << plat::LastLoadError();
  EXPECT_TRUE(plat::IsClassRegistered("YMRUNCTRLV4"));

  plat::VirtualClock clock(0);
  plat::SetClock(&clock);
  NameHost host;
  const HWND hostWnd = plat::CreatePlainWindow(0, RECT{0, 0, 640, 480});
  plat::SetWindowObject(hostWnd, &host);
  const HWND view = plat::CreateWindowExA(0, "ymrunctrlv4", "", plat::WS_CHILD | plat::WS_VISIBLE, 0, 0, 640, 480,
                                          hostWnd, 1000, nullptr);
  ASSERT_NE(view, 0u);

  CPicObj pic;
  pic.cycle = 100;
  pic.EnsureLayer();
  auto text = std::make_unique<CDrawText>();
  text->anchor = {20, 20};
  text->direction = {120.5, 20};
  auto action = std::make_unique<CActTagVal>();
  action->linkMode = kLinkExpression;
  action->expressionText = "TV(m1)";
  text->actions.push_back(std::move(action));
  pic.layers[0]->objects.push_back(std::move(text));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(StorePicture(pic, &bytes));
  PicDataBlock block{hostWnd, 0, bytes.data(), bytes.size()};
  EXPECT_EQ(Send(view, PIC_LOADPICDATA, reinterpret_cast<intptr_t>(&block)), 0);
  int32_t size[2] = {0, 0};
  EXPECT_EQ(Send(view, PIC_GETPICSIZE, reinterpret_cast<intptr_t>(size)), 0);
  EXPECT_GT(size[0], 120);
  EXPECT_GT(size[1], 20);

  for (int i = 0; i < 4; ++i) {
    clock.Advance(110);
    plat::Pump();
  }
  // Tick 1 reads the new name, tick 4 refreshes it.
  EXPECT_EQ(host.names, (std::vector<std::string>{"m1", "m1"}));
  plat::DestroyWindow(view);
  plat::SetWindowObject(hostWnd, nullptr);
  plat::DestroyWindow(hostWnd);
  plat::SetClock(nullptr);
}

}  // namespace module_test
