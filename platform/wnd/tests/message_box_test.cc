// Message boxes: headless answers and the hook that records and answers.
#include "platform/wnd/message_box.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBox, HeadlessAnswersTheDefaultButtonAndWritesToStderr) {
  testing::internal::CaptureStderr();
  // The text is two GBK characters, which the captured output must hold as UTF-8.
  EXPECT_EQ(plat::MessageBoxA(0, "\xc3\xbb\xd3\xd0", "T", plat::MB_OK), plat::IDOK);
  EXPECT_EQ(plat::MessageBoxA(0, "q", "T", plat::MB_YESNO), plat::IDYES);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[T] \xe6\xb2\xa1\xe6\x9c\x89"), std::string::npos) << err;  // 没有
}

TEST(MessageBox, RecorderAnswersRecordsAndRestoresThePreviousHook) {
  int outer = 0;
  // This hook answers IDNO where the headless path gives IDYES to MB_YESNO, so the last box shows
  // which of them replied.
  plat::SetMessageBoxHook([&outer](HWND, const std::string&, const std::string&, UINT) {
    ++outer;
    return plat::IDNO;
  });
  {
    plat::MessageBoxRecorder rec(plat::IDCANCEL);
    EXPECT_EQ(plat::MessageBoxA(7, "text", "caption", plat::MB_OKCANCEL | plat::MB_ICONERROR),
              plat::IDCANCEL);
    auto boxes = rec.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, 7u);
    EXPECT_EQ(boxes[0].text, "text");
    EXPECT_EQ(boxes[0].caption, "caption");
    EXPECT_EQ(boxes[0].type, plat::MB_OKCANCEL | plat::MB_ICONERROR);
  }
  EXPECT_EQ(plat::MessageBoxA(0, "a", "b", plat::MB_YESNO), plat::IDNO);
  // The count is 1 because the recorder answered the first box without passing it on.
  EXPECT_EQ(outer, 1);
  // The hook refers to the local counter, so it must be removed before the test returns.
  plat::SetMessageBoxHook(nullptr);
}

}  // namespace
