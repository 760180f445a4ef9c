#!/bin/bash
# Shows the browser and the server browser in a real X window under Xvfb (Qt's xcb platform) over a
# folder served by vsftpd, and saves one PNG per view style for the README.
#   scripts/screenshots.sh [OUTPUT_FOLDER]   (default: docs/screenshots)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/docs/screenshots}"
source "$here/scripts/deps.sh"
ferlo_ensure_packages || exit 1
# FERLO_BUILD: an existing build folder to use instead.
build="${FERLO_BUILD:-$here/build/screenshots}"
if [ ! -x "$build/bin/ui_browser_test" ] || [ ! -x "$build/bin/ui_server_browser_test" ] || [ ! -x "$build/bin/ui_file_dialogs_test" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j4 ui_browser_test ui_server_browser_test ui_file_dialogs_test >/dev/null
mkdir -p "$out"
out="$(cd "$out" && pwd)"
# A screen of its own; the test binds vsftpd to loopback and stops it itself.
# (Qt's D-Bus client leaks once at exit, which a sanitizer build would report.)
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb FERLO_SCREENSHOT_DIR="$out" \
  "$build/bin/ui_browser_test" --gtest_filter='BrowserTest.ScreenshotOfTheDetailsView' --gtest_brief=1
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb FERLO_SCREENSHOT_DIR="$out" \
  "$build/bin/ui_server_browser_test" --gtest_filter='*ScreenshotsOfTheDetailsAndIconViews*' --gtest_brief=1
# The Open, Save and folder dialogs.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb FERLO_SCREENSHOT_DIR="$out" \
  "$build/bin/ui_file_dialogs_test" --gtest_filter='FileDialogsTest.ScreenshotsOfTheDialogs' --gtest_brief=1
# The properties dialog and the confirmation form (no server needed).
ninja -C "$build" -j4 ui_properties_dialog_test >/dev/null
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb FERLO_SCREENSHOT_DIR="$out" \
  "$build/bin/ui_properties_dialog_test" --gtest_filter='PropertiesDialogTest.ScreenshotsOfTheDialogs' --gtest_brief=1
ls -1 "$out"/browser-*.png "$out"/server-browser-*.png "$out"/dialog-*.png "$out"/properties.png "$out"/confirm.png
