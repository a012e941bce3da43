// Pixel tests paint offscreen through the installed backend.
#include <gtest/gtest.h>

#include "platform/qt/qt_backend.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  plat::InstallQtBackend();
  return RUN_ALL_TESTS();
}
