// Key state as the input backend reports it.
#include "platform/wnd/key_state.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyState, HeldKeysReadNegativeAndPressesToggle) {
  plat::ResetKeyState();
  EXPECT_EQ(plat::GetKeyState(plat::VK_SHIFT), 0);
  plat::SetKeyState(plat::VK_SHIFT, true);
  EXPECT_LT(plat::GetKeyState(plat::VK_SHIFT), 0);
  EXPECT_EQ(plat::GetKeyState(plat::VK_SHIFT) & 1, 1);
  // Auto-repeat presses while held do not toggle again.
  plat::SetKeyState(plat::VK_SHIFT, true);
  EXPECT_EQ(plat::GetKeyState(plat::VK_SHIFT) & 1, 1);
  EXPECT_EQ(plat::GetKeyState(plat::VK_CONTROL), 0);
  plat::SetKeyState(plat::VK_SHIFT, false);
  EXPECT_EQ(plat::GetKeyState(plat::VK_SHIFT), 1);  // released, toggled once
  plat::SetKeyState(plat::VK_SHIFT, true);
  plat::SetKeyState(plat::VK_SHIFT, false);
  EXPECT_EQ(plat::GetKeyState(plat::VK_SHIFT), 0);
  // Codes outside the table are ignored and never held.
  plat::SetKeyState(300, true);
  plat::SetKeyState(-1, true);
  EXPECT_EQ(plat::GetKeyState(300), 0);
  EXPECT_EQ(plat::GetKeyState(-1), 0);
  plat::SetKeyState(plat::VK_LBUTTON, true);
  plat::ResetKeyState();
  EXPECT_EQ(plat::GetKeyState(plat::VK_LBUTTON), 0);
}

}  // namespace
