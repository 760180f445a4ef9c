/*
 * A question is answered from the first source that applies: the hidden result when its kind is
 * switched off, then the hook if one is set, then the modal form.
 */
#include "ui/confirm.h"

#include "ui/confirm_form.h"

namespace ferlo::ui {

namespace {
TConfirmAnswerHook &AnswerHook() {
  static TConfirmAnswerHook hook;
  return hook;
}
}  // namespace

void SetConfirmAnswerHook(TConfirmAnswerHook hook) { AnswerHook() = std::move(hook); }

const char *ModalResultCaption(int result) {
  static const char *const kCaptions[] = {"",       "OK",  "Cancel",    "&Abort",      "&Retry", "&Ignore",
                                          "&Yes",   "&No", "&All",      "No to a&ll",  "Yes to &all"};
  return result >= 0 && result <= mrYesToAll ? kCaptions[result] : "";
}

int Confirm(const String &caption, const String &text, const std::vector<int> &buttons, int iconIndex,
            TConfirmation kind, int hiddenResult, int defaultResult) {
  // cmNone is excluded first, so such a question cannot be switched off. For others the kind is a
  // bit number: kind 3 tests mask 8.
  if (kind != cmNone && (GlobalOptions().ConfirmationsToHide & (1u << kind)) != 0) return hiddenResult;
  if (AnswerHook()) return AnswerHook()({caption, text, buttons, iconIndex, kind, defaultResult});
  return RunConfirmForm(caption, text, buttons, iconIndex, kind, defaultResult);
}

}  // namespace ferlo::ui
