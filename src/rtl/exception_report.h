// The application-wide exception report: where errors that must not reach the
// caller (loading and saving settings) are shown. The console default writes
// the message to standard error; a GUI host installs its own.
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace ferlo {

using ExceptionReportHook = std::function<void(const std::string& className, const std::string& message)>;

// Returns the previous hook; an empty hook restores the console default.
ExceptionReportHook SetExceptionReportHook(ExceptionReportHook hook);
// Reports the exception being handled (call inside a catch block). EAbort stays silent.
void ReportCurrentException();
void ReportException(const std::exception& e);

}  // namespace ferlo
