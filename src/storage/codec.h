// The stream codec of every stream stored in a settings file: a 32-bit
// little-endian length of the plain data, then variable-width LZW codes
// (9 to 15 bits, packed least significant bit first; 256 resets the
// dictionary, 257 ends the data). Files written by other programs depend on
// every bit of this format.
#pragma once
#include "rtl/stream.h"

namespace ferlo {

// Dest := the compressed form of the whole of Source, positioned at its start.
// Source and Dest may be the same stream. Sources of 4 GB or more raise
// EStreamError (the header could not hold their length).
void CompressStream(TStream& Source, TMemoryStream& Dest);

// Dest := the decompressed data, positioned at its start; Source and Dest may
// be the same stream. A Source of fewer than 4 bytes leaves Dest as it is.
// Damaged data never fails: decoding stops where the codes run out or stop
// making sense, and Dest holds what was produced until then.
void DecompressStream(TMemoryStream& Source, TMemoryStream& Dest);

}  // namespace ferlo
