// Hidden message windows owned by their creating thread, with cross-thread
// SendMessage (blocking) and PostMessage (queued), and a pump the host drives.
#pragma once
#include <cstdint>
#include <functional>

namespace ferlo::platform {

// A window handle; 0 is no window. Handles are never reused within a process,
// so a message to a destroyed window is simply not delivered.
using HWND = uint64_t;

// Message parameters are pointer-sized: WParam and LParam often carry objects.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

using WindowProc = std::function<void(TMessage&)>;

// System broadcast numbers the default procedure knows.
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_ENDSESSION = 0x0016;
constexpr uint32_t WM_USER = 0x0400;

// Creates a window owned by the calling thread; its procedure runs only on that thread.
HWND AllocateHWnd(WindowProc proc);
// Destroys a window (on its owner thread). Posted messages for it are dropped and
// threads blocked sending to it return 0.
void DeallocateHWnd(HWND wnd);
bool IsWindow(HWND wnd);
uint32_t WindowThread(HWND wnd);

// Within the owner thread the procedure runs at once. From another thread the
// caller blocks until the owner has handled it, and meanwhile still handles
// messages sent to its own windows, so two threads sending to each other never
// deadlock. Answers 0 when the window does not exist (or goes away meanwhile).
intptr_t SendMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Queues the message for the window's thread. False when the window does not exist.
bool PostMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// The default answer to a message no procedure handled (0; TRUE for WM_QUERYENDSESSION).
intptr_t DefWindowProc(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// The pump of the calling thread: handle every message that waits (sent ones first,
// then posted ones in order); returns how many were handled.
int ProcessMessages();
// Blocks until a message waits for the calling thread or timeoutMs passes; true if one waits.
bool WaitMessage(uint32_t timeoutMs);
// A descriptor of the calling thread's queue that is readable while messages wait,
// for GUI event loops (a Qt socket notifier) to drive ProcessMessages.
int MessageQueueFd();

}  // namespace ferlo::platform
