// The views' tests run inside one QApplication on the offscreen platform
// unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>

// ThreadSanitizer's suppressions for Qt are in support/tsan_suppressions.cpp.

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
