// Message boxes, shell opening and sounds go through replaceable hooks: the
// console defaults serve command-line hosts and tests; the dialogs install Qt ones.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ferlo::platform {

// Button sets, icons and answers keep their Windows values.
constexpr uint32_t MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4;
constexpr uint32_t MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30,
                   MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_TASKMODAL = 0x2000, MB_SETFOREGROUND = 0x10000;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

using MessageBoxHook = std::function<int(const std::string& text, const std::string& caption, uint32_t flags)>;
using ShellOpenHook = std::function<bool(const std::string& target)>;
using SoundHook = std::function<bool(const std::string& soundFile)>;
// Asks for a line of text; false when the user cancelled (value unchanged).
using InputBoxHook = std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)>;
// Where platform code swallows an error and goes on (a destructor, a window
// procedure), it tells this hook what it was; the debug log installs it.
using SwallowedErrorHook = std::function<void(const std::string& where, const std::string& message)>;

// Each setter returns the previous hook; an empty hook restores the console default.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
ShellOpenHook SetShellOpenHook(ShellOpenHook hook);
SoundHook SetSoundHook(SoundHook hook);
InputBoxHook SetInputBoxHook(InputBoxHook hook);
// An empty hook (the default) drops what it is told.
SwallowedErrorHook SetSwallowedErrorHook(SwallowedErrorHook hook);

int MessageBox(const std::string& text, const std::string& caption, uint32_t flags);
bool ShellOpen(const std::string& target);
bool PlaySound(const std::string& soundFile);
bool InputBox(const std::string& caption, const std::string& prompt, std::string& value);
// Inside a catch block: the message of the exception being handled ("an
// exception of unknown type" for what is no std::exception).
std::string CurrentExceptionMessage();
// Inside a catch block: tells the hook where and what.
void ReportSwallowedError(const std::string& where);

}  // namespace ferlo::platform
