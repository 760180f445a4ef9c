// The host components' classes, declared once for the host and the library.
// The library recognises a host's component by these class names.
#pragma once
#include <cstdint>
#include <string>

#include "rtl/component.h"

namespace ferlo {

class TFerloComponent : public TComponent {
  FERLO_CLASS(TFerloComponent, TComponent)
 public:
  using TComponent::TComponent;
};

class TFerloBaseTransfer : public TFerloComponent {
  FERLO_CLASS(TFerloBaseTransfer, TFerloComponent)
 public:
  using TFerloComponent::TFerloComponent;
};

class TFerloTransfer : public TFerloBaseTransfer {
  FERLO_CLASS(TFerloTransfer, TFerloBaseTransfer)
 public:
  using TFerloBaseTransfer::TFerloBaseTransfer;
};

class TFerloTransferDialogs : public TFerloBaseTransfer {
  FERLO_CLASS(TFerloTransferDialogs, TFerloBaseTransfer)
 public:
  using TFerloBaseTransfer::TFerloBaseTransfer;
};

// An object-bound event: a code pointer and the object it runs on; assigned
// when the code pointer is set. Plain data, so that host and library agree on
// it whatever else each of them is built with.
template <class... A>
struct TFerloEvent {
  void (*Code)(void* self, A... args) = nullptr;
  void* Self = nullptr;
  bool Assigned() const { return Code != nullptr; }
  void operator()(A... args) const {
    if (Code) Code(Self, args...);
  }
};

class TFerloLinkChecker;
// Sender, URL, Data, AttemptCount.
using TURLCheckingEvent = TFerloEvent<TFerloLinkChecker*, const std::string&, void*, int32_t>;
// Sender, URL, Log, Data, Response (a TTestResponse, 0 to 7), ResponseTime in milliseconds.
using TURLCheckedEvent = TFerloEvent<TFerloLinkChecker*, const std::string&, const std::string&, void*, uint8_t, uint32_t>;
// Sender, URL, Information, Data, LogInfoType (a TLogInfoType, 0 to 3).
using TURLCheckLogInfoEvent = TFerloEvent<TFerloLinkChecker*, const std::string&, const std::string&, void*, int32_t>;

class TFerloLinkChecker : public TFerloComponent {
  FERLO_CLASS(TFerloLinkChecker, TFerloComponent)
 public:
  using TFerloComponent::TFerloComponent;

  // Published properties, in field order; the library reads them.
  int32_t MaxActiveCount = 1;
  int32_t TimeOut = 30;
  TURLCheckingEvent OnChecking;
  TURLCheckedEvent OnChecked;
  TURLCheckLogInfoEvent OnLogInformation;
};

}  // namespace ferlo
