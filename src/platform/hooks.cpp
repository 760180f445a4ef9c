/*
 * Sends message boxes, shell opens, sounds, text input and swallowed errors to whichever hook is
 * installed. An empty slot falls back to stderr and stdin, except for swallowed errors, which are
 * then dropped. One mutex guards the slots: setters swap a hook in, and callers copy it out and
 * run the copy after the lock is released. A hook may therefore open another box or install a hook
 * itself, but a replaced one can still be running in another thread.
 */
#include "platform/hooks.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

namespace ferlo::platform {
namespace {

std::mutex g_lock;
MessageBoxHook g_box;
ShellOpenHook g_shell;
SoundHook g_sound;
InputBoxHook g_input;
SwallowedErrorHook g_swallowed;

// Without a terminal nobody can answer, so the box takes the safe choice:
// No for questions, Cancel where there is one, else OK.
int ConsoleMessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  std::fprintf(stderr, "%s%s%s\n", caption.c_str(), caption.empty() ? "" : ": ", text.c_str());
  // The button set sits in the low four bits, below icon and modality flags: 0x24 (MB_YESNO with
  // MB_ICONQUESTION) gives 4, a question.
  const uint32_t buttons = flags & 0xF;
  const bool question = buttons == MB_YESNO || buttons == MB_YESNOCANCEL;
  if (question && isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "[y/n] ");
    std::string answer;
    // End of input, an empty line or any other first letter counts as No, even when the box offers
    // Cancel.
    if (std::getline(std::cin, answer) && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) return IDYES;
    return IDNO;
  }
  if (question) return IDNO;
  if (buttons == MB_OKCANCEL) return IDCANCEL;
  return IDOK;
}

// A console host shows the target rather than starting a program for it.
bool ConsoleShellOpen(const std::string& target) {
  std::fprintf(stderr, "Open: %s\n", target.c_str());
  return false;
}

bool ConsoleSound(const std::string&) { return false; }

// Only a terminal can answer; an empty line keeps the value.
bool ConsoleInputBox(const std::string& caption, const std::string& prompt, std::string& value) {
  if (!isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "%s%s%s [%s] ", caption.c_str(), caption.empty() ? "" : ": ", prompt.c_str(), value.c_str());
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  if (!answer.empty()) value = answer;
  return true;
}

template <class H>
H Swap(H& slot, H hook) {
  // The old hook is handed back rather than destroyed here, so its captures are not torn down
  // under the lock.
  std::lock_guard<std::mutex> g(g_lock);
  H old = std::move(slot);
  slot = std::move(hook);
  return old;
}

// The copy is made before the guard unlocks, so a concurrent Swap cannot change the hook halfway
// through.
template <class H>
H Get(const H& slot) {
  std::lock_guard<std::mutex> g(g_lock);
  return slot;
}

}  // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) { return Swap(g_box, std::move(hook)); }
ShellOpenHook SetShellOpenHook(ShellOpenHook hook) { return Swap(g_shell, std::move(hook)); }
SoundHook SetSoundHook(SoundHook hook) { return Swap(g_sound, std::move(hook)); }
InputBoxHook SetInputBoxHook(InputBoxHook hook) { return Swap(g_input, std::move(hook)); }
SwallowedErrorHook SetSwallowedErrorHook(SwallowedErrorHook hook) { return Swap(g_swallowed, std::move(hook)); }

// Rethrows the exception being handled to learn its type; with none in flight the bare throw ends
// the process through std::terminate.
std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void ReportSwallowedError(const std::string& where) {
  // The message is built only when a hook is installed.
  if (auto h = Get(g_swallowed)) h(where, CurrentExceptionMessage());
}

int MessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  auto h = Get(g_box);
  return h ? h(text, caption, flags) : ConsoleMessageBox(text, caption, flags);
}

bool ShellOpen(const std::string& target) {
  auto h = Get(g_shell);
  return h ? h(target) : ConsoleShellOpen(target);
}

bool PlaySound(const std::string& soundFile) {
  auto h = Get(g_sound);
  return h ? h(soundFile) : ConsoleSound(soundFile);
}

bool InputBox(const std::string& caption, const std::string& prompt, std::string& value) {
  auto h = Get(g_input);
  return h ? h(caption, prompt, value) : ConsoleInputBox(caption, prompt, value);
}

}  // namespace ferlo::platform
