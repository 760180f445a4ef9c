// The line parsers of FTP directory listings, one per listing layout, and the
// choice of parser by server type. A parser works in place on one buffer that
// holds the whole listing and ends with a NUL byte: each call consumes one line
// (two for a VMS entry split over two lines) and reports at most one entry.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/item_attributes.h"
#include "storage/server_types.h"

namespace ferlo {

// One parsed entry: (data, name, attributes, group, owner, date, size). The
// texts point into the parser's line and are valid during the call only.
using TListingEntryCallback = void (*)(void* data, std::string_view name, TItemAttributes attributes,
                                       std::string_view group, std::string_view owner, double date, int64_t size);

// Consumes one line at cursor; false when no line was left or the line was
// rejected (callers ignore the answer).
using TListingParser = bool (*)(const char*& cursor, TListingEntryCallback callback, void* data);

// Decodes today's date for the parsers of this thread (year inference) and
// forgets a VMS line left over from an earlier listing; answers the parser of
// the type.
TListingParser GetParser(TServerType type);

// Fixes the date GetParser takes as today (year, month, day); 0 for the
// system's date again. For replaying saved listings and for tests.
void SetListingToday(int year, int month, int day);

// The six layouts, for tests and tools that want one directly.
bool ParseUnixLine(const char*& cursor, TListingEntryCallback callback, void* data);
bool ParseDOSLine(const char*& cursor, TListingEntryCallback callback, void* data);
bool ParseVMLine(const char*& cursor, TListingEntryCallback callback, void* data);
bool ParseVMSLine(const char*& cursor, TListingEntryCallback callback, void* data);
bool ParseMVSLine(const char*& cursor, TListingEntryCallback callback, void* data);
bool ParseOS2Line(const char*& cursor, TListingEntryCallback callback, void* data);

// The text as a decimal number: the whole (leading blanks and a sign allowed),
// else the part from its first to its last digit, else 0. IntLoose gives 0
// for a value beyond 32 bits; SizeLoose reads 64 bits and never goes below 0.
int32_t IntLoose(std::string_view text);
int64_t SizeLoose(std::string_view text);

// Month 1 to 12 for the first three letters of an English month name as they
// stand (callers upper-case when the layout allows any case); 1 when unknown.
int MonthFromName(std::string_view name);

// Decimal permission digits (755) and attributes, both ways.
int32_t AttributesToMode(TItemAttributes attributes);
TItemAttributes ModeToAttributes(int32_t mode);

}  // namespace ferlo
