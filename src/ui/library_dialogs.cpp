// Linked whole into the shared object only: loading it lets the dialogs
// component get its interface object, unloading it ends the QApplication the
// library made. The views come after the load code in the link, so this
// runs after the library's start-up and its end before the shut-down.
#include "ui/transfer_dialogs.h"

namespace {

__attribute__((constructor)) void DialogsLoad() { ferlo::ui::RegisterFerloTransferDialogsClass(); }

__attribute__((destructor)) void DialogsUnload() { ferlo::ui::ShutdownDialogs(); }

}  // namespace
