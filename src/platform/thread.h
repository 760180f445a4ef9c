// Threads with terminate flags, free-on-terminate and Synchronize, in the shape
// the engine's worker classes were written against.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/sync.h"

namespace ferlo::platform {

// The seven levels of the original platform, lowest first.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Synchronize found no main thread to run the call (no window, or it went away).
class ESynchronizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Thread {
 public:
  using Proc = std::function<void(Thread&)>;

  // Runs proc as Execute. Not for subclasses: they use the protected constructor.
  explicit Thread(Proc proc, bool createSuspended = false);
  // A thread still running is terminated and waited for. Subclasses whose
  // Execute touches their own members must do that in their own destructor
  // (StopAndWait), since those members are gone by the time this runs.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a thread created suspended; nothing otherwise.
  void Resume();
  void Start() { Resume(); }
  bool Suspended() const { return suspended_.load(); }

  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Execute has returned (only meaningful without free-on-terminate).
  bool Finished() const { return finished_.IsSet(); }

  // When set, the object deletes itself once Execute returns; nobody may touch
  // it afterwards. Whoever flips it on a running thread must be sure the thread
  // has not yet passed the end of Execute.
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }

  // Waits until Execute has returned and answers ReturnValue. On the main
  // thread the wait keeps serving Synchronize calls, so a worker that
  // synchronizes while the main thread waits for it does not deadlock.
  int32_t WaitFor();
  // Terminate, then WaitFor (when started).
  void StopAndWait();

  // Kernel thread id (as CurrentThreadId); 0 until started.
  uint32_t ThreadID() const { return threadId_.load(); }
  // A hint only: stored and reported, not applied.
  TThreadPriority Priority() const { return priority_.load(); }
  void SetPriority(TThreadPriority value) { priority_.store(value); }

  int32_t ReturnValue() const { return returnValue_.load(); }
  // What escaped Execute, if anything.
  std::exception_ptr FatalException() const;

  // Runs method on the main thread and waits for it; an exception it throws is
  // raised again here. On the main thread the method runs at once. Raises
  // ESynchronizeError when no main thread takes the call.
  void Synchronize(const std::function<void()>& method) { Synchronize(this, method); }
  static void Synchronize(Thread* thread, const std::function<void()>& method);

 protected:
  // For subclasses: always created suspended; the creator calls Resume once the
  // object is complete.
  Thread();
  virtual void Execute();
  void SetReturnValue(int32_t value) { returnValue_.store(value); }

 private:
  void Run();

  Proc proc_;
  std::thread thread_;
  std::mutex startLock_;
  std::condition_variable startCv_;
  bool launched_ = false;  // thread_ is stored; the new thread may go on
  std::atomic<bool> suspended_{true};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<uint32_t> threadId_{0};
  std::atomic<TThreadPriority> priority_{tpNormal};
  std::atomic<int32_t> returnValue_{0};
  Event finished_{true, false};
  mutable std::mutex fatalLock_;
  std::exception_ptr fatal_;
};

// The main thread's side of Synchronize. InitSynchronize creates the window that
// calls are posted to, owned by the calling thread, which then runs them from its
// message pump (ProcessMessages) or while it waits in WaitFor. Constructing a
// Thread on the main thread does this too. DoneSynchronize removes the window;
// calls still waiting then fail with ESynchronizeError.
void InitSynchronize();
void DoneSynchronize();
// Runs the calls waiting for the main thread; true if any ran. Only the owner of
// the synchronize window runs them; elsewhere nothing happens.
bool CheckSynchronize();
// Signalled while calls wait, for loops that wait on more than messages.
Event& SynchronizeEvent();

}  // namespace ferlo::platform
