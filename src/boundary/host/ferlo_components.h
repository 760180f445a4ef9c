// The host components' classes, declared once for the host and the library.
// The library recognises a host's component by these class names.
#pragma once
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

class TFerloLinkChecker : public TFerloComponent {
  FERLO_CLASS(TFerloLinkChecker, TFerloComponent)
 public:
  using TFerloComponent::TFerloComponent;
};

}  // namespace ferlo
