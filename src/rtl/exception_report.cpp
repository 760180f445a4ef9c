/*
 * Reduces an exception to a class name and message and passes both to one mutex-guarded hook, or
 * prints the message.
 */
#include "rtl/exception_report.h"

#include <cstdio>
#include <mutex>

#include "rtl/exceptions.h"

namespace ferlo {
namespace {
std::mutex g_lock;
ExceptionReportHook g_hook;
}  // namespace

ExceptionReportHook SetExceptionReportHook(ExceptionReportHook hook) {
  std::lock_guard<std::mutex> g(g_lock);
  ExceptionReportHook old = std::move(g_hook);
  g_hook = std::move(hook);
  return old;
}

void ReportException(const std::exception& e) {
  if (dynamic_cast<const EAbort*>(&e)) return;
  auto* fe = dynamic_cast<const Exception*>(&e);
  std::string cls = fe ? fe->ClassName() : "Exception";
  ExceptionReportHook hook;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Copied so that the call happens outside the lock; a hook that itself calls
    // SetExceptionReportHook would otherwise deadlock.
    hook = g_hook;
  }
  if (hook)
    hook(cls, e.what());
  else
    std::fprintf(stderr, "%s\n", e.what());
}

void ReportCurrentException() {
  try {
    // Rethrowing recovers the exception's type; with none in flight it ends in std::terminate.
    throw;
  } catch (const std::exception& e) {
    ReportException(e);
  } catch (...) {
    ReportException(Exception("Unknown exception"));
  }
}

}  // namespace ferlo
