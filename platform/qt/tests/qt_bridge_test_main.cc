// The widget bridge's tests run in one QApplication made by the bridge.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/qt/qt_bridge.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!plat::InstallQtBridge(&argc, argv)) return 1;
  std::filesystem::create_directories(QEL_SCREENS_DIR);
  return RUN_ALL_TESTS();
}
