// The views' tests run inside one QApplication on the offscreen platform
// unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>

// Qt's own libraries are not built for ThreadSanitizer: their locks and
// atomics are invisible to it, so what they share between Qt's threads
// (its thread pool, font and image loaders, queued calls) looks racy. Only
// reports inside Qt's libraries are suppressed; our code stays checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:libQt6Core.so.6\n"
         "race:libQt6Gui.so.6\n"
         "race:libQt6Widgets.so.6\n";
}

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
