// One exception base with a message; EAbort is the silent one.
#pragma once
#include <exception>
#include <string>

namespace ferlo {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  // The pointer refers to message_ and dies with the exception object, so copy the text to keep it
  // longer.
  const char* what() const noexcept override { return message_.c_str(); }
  // Virtual, so a handler that catches by base reference still gets the name of the thrown type.
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string message_;
};

// Inherits the parent's constructors, so the new class takes a message, and #Name turns the class
// name into the text that ClassName returns.
#define FERLO_EXCEPTION(Name, Parent)                                  \
  class Name : public Parent {                                         \
   public:                                                             \
    using Parent::Parent;                                              \
    const char* ClassName() const override { return #Name; }          \
  };

// Silent: reaches no user; shown by nothing.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  explicit EAbort(std::string m) : Exception(std::move(m)) {}
  const char* ClassName() const override { return "EAbort"; }
};

// The second argument decides which handlers match: EFOpenError is caught as EStreamError but not
// as EConvertError. A parent must be declared above its children.
FERLO_EXCEPTION(EConvertError, Exception)
FERLO_EXCEPTION(EInvalidOperation, Exception)
FERLO_EXCEPTION(EListError, Exception)
FERLO_EXCEPTION(EStreamError, Exception)
FERLO_EXCEPTION(EFCreateError, EStreamError)
FERLO_EXCEPTION(EFOpenError, EStreamError)
FERLO_EXCEPTION(EReadError, EStreamError)
FERLO_EXCEPTION(EWriteError, EStreamError)

// Raises EAbort, the silent exception.
[[noreturn]] inline void Abort() { throw EAbort(); }

}  // namespace ferlo
