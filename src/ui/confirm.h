// Questions the user may switch off: a kind listed in ConfirmationsToHide is
// answered with the hidden result and nothing is shown.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "storage/global_options.h"
#include "ui/modal_results.h"

namespace ferlo::ui {

using String = std::string;

// The caption of a button by its modal result ("&Yes", "&No", ...).
const char *ModalResultCaption(int result);

int Confirm(const String &caption, const String &text, const std::vector<int> &buttons, int iconIndex,
            TConfirmation kind, int hiddenResult, int defaultResult);

// Tests answer the questions that would be shown: the hook gets what the
// dialog would show and returns the answer. An empty hook shows the dialog.
struct TConfirmQuestion {
  String Caption, Text;
  std::vector<int> Buttons;
  int IconIndex = 0;
  TConfirmation Kind = cmNone;
  int DefaultResult = mrNone;
};
using TConfirmAnswerHook = std::function<int(const TConfirmQuestion &question)>;
void SetConfirmAnswerHook(TConfirmAnswerHook hook);

}  // namespace ferlo::ui
