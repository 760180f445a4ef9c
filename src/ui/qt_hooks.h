// The Qt forms of the platform's message-box, input-box, sound and shell
// hooks, installed while ui/ is in use; the console forms come back after.
#pragma once
#include "platform/hooks.h"

namespace ferlo::ui {

class TQtHooks {
 public:
  TQtHooks();
  ~TQtHooks();
  TQtHooks(const TQtHooks &) = delete;
  TQtHooks &operator=(const TQtHooks &) = delete;

 private:
  platform::MessageBoxHook box_;
  platform::InputBoxHook input_;
  platform::SoundHook sound_;
  platform::ShellOpenHook shell_;
};

// The standard buttons and icon of a Windows message-box flag set.
struct TQtBoxStyle {
  int Buttons;  // QMessageBox::StandardButtons
  int Icon;     // QMessageBox::Icon
  int Default;  // QMessageBox::StandardButton
};
TQtBoxStyle QtBoxStyle(uint32_t flags);
// The Windows answer (IDOK ...) of a pressed QMessageBox button.
int BoxAnswer(int standardButton);

}  // namespace ferlo::ui
