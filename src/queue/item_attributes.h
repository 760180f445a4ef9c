// The attributes of a listing entry: folder, link, the nine permission bits and
// the backup mark, held in 16 bits (bit n for member n).
#pragma once
#include <cstdint>

#include "rtl/properties.h"

namespace ferlo {

enum TItemAttribute : uint8_t {
  iaFolder,
  iaLink,
  iaOwnerRead,
  iaOwnerWrite,
  iaOwnerExecute,
  iaGroupRead,
  iaGroupWrite,
  iaGroupExecute,
  iaAllRead,
  iaAllWrite,
  iaAllExecute,
  iaSelectedForBackup
};
using TItemAttributes = uint16_t;

constexpr TItemAttributes ItemAttributeBit(TItemAttribute a) { return static_cast<TItemAttributes>(1u << a); }

extern const TEnumNames ItemAttributeNames;

}  // namespace ferlo
