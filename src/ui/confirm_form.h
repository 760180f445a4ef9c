// The form behind Confirm, for callers that need not see the form's class
// (confirm_dialog.h holds it).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/global_options.h"

namespace ferlo::ui {

class TfrmConfirm;

// Shows the question modally and answers the pressed button's result.
int RunConfirmForm(const std::string &caption, const std::string &text, const std::vector<int> &buttons,
                   int iconIndex, TConfirmation kind, int defaultResult);

// Called with each confirmation form once its modal loop runs (tests answer
// it there).
using TConfirmShownHook = std::function<void(TfrmConfirm &form)>;
void SetConfirmShownHook(TConfirmShownHook hook);

}  // namespace ferlo::ui
