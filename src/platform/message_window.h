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

// An empty procedure behaves like DefWindowProc.
using WindowProc = std::function<void(TMessage&)>;

// System broadcast numbers the default procedure knows.
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_ENDSESSION = 0x0016;
constexpr uint32_t WM_USER = 0x0400;

// Creates a window owned by the calling thread; its procedure runs only on that thread.
// The thread's windows go away when the thread ends.
HWND AllocateHWnd(WindowProc proc);
// Destroys a window. Posted messages for it are dropped and threads blocked
// sending to it return 0. Safe from inside the window's own procedure. From a
// thread other than the owner it also waits until a procedure call that is
// running on the owner has returned (serving messages sent to the caller
// meanwhile), so the procedure's object may be freed right after.
void DeallocateHWnd(HWND wnd);
bool IsWindow(HWND wnd);
// Kernel thread id of the window's owner (as CurrentThreadId), 0 when no window.
uint32_t WindowThread(HWND wnd);

// Within the owner thread the procedure runs at once (an exception reaches the
// caller). From another thread the caller blocks until the owner has handled it,
// and meanwhile still handles messages sent to its own windows, so two threads
// sending to each other never deadlock; an exception thrown by the procedure then
// stays in the owner and the answer is 0. Answers 0 when the window does not exist
// (or goes away meanwhile, or its thread ends).
intptr_t SendMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Queues the message for the window's thread. False when the window does not exist.
bool PostMessage(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// The default answer to a message no procedure handled (0; TRUE for WM_QUERYENDSESSION).
intptr_t DefWindowProc(HWND wnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// The pump of the calling thread: handle every message that waited when it was
// called (sent ones first, then posted ones in order); returns how many were
// handled. What arrives meanwhile waits for the next call, so a steady stream
// cannot keep a GUI loop inside. An exception thrown by a procedure for a posted
// message reaches the caller; the messages behind it stay queued.
int ProcessMessages();
// Blocks until a message waits for the calling thread or timeoutMs passes
// (kInfinite waits without end); true if one waits. Handles nothing itself.
bool WaitMessage(uint32_t timeoutMs);
// A descriptor of the calling thread's queue that is readable while messages wait,
// for GUI event loops (a Qt socket notifier) to drive ProcessMessages. Owned by
// the queue; valid until the thread ends.
int MessageQueueFd();

}  // namespace ferlo::platform
