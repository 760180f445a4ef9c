// Reading an HTTP response head: the status line and the header lines, one
// at a time, into what the client needs (status, sizes, range, type, coding,
// date, new location). Pure and bounded, so that it can be fuzzed alone.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ferlo {

// Limits on a response head: nothing a server sends may grow without end.
constexpr size_t MaxHTTPHeaderLine = 65536;
constexpr int32_t MaxHTTPHeaderLines = 1000;
constexpr size_t MaxHTTPHeadSize = 1 << 20;

struct THTTPResponseHead {
  // From the status line.
  int32_t Status = 200;
  int32_t Class = 2;
  std::string ReasonPhrase;
  // The range start the request asked for; after a 206 with a Content-Range,
  // the one the server gave; 0 after a 200.
  int64_t Range = 0;
  // The entity's size as the headers give it, -1 when they do not.
  int64_t Size = -1;
  // The Content-Length of this message, -1 when there is none usable.
  int64_t ContentLength = -1;
  // After a 416: the total of "Content-Range: bytes */N", else -1.
  int64_t UnsatisfiedTotal = -1;
  std::string ContentType;
  bool Chunked = false;
  bool HasLastModified = false;
  std::string LastModified;
  bool HasLocation = false;
  std::string Location;
  int32_t HeaderLines = 0;
  // Set when the head cannot be used; the response is then an error.
  std::string Error;

  // Starts a response for a request that asked for bytes from range on.
  void Reset(int64_t range);
  // "HTTP/x.y NNN reason". False (Error set) when the line is no status line.
  bool ParseStatusLine(std::string_view line);
  // One header line ("name: value"). False (Error set) when the head must be
  // given up; unknown and unreadable headers are ignored.
  bool ParseHeaderLine(std::string_view line);
};

// The line is a status line: it starts with "HTTP/" in any letter case.
bool IsHTTPStatusLine(std::string_view line);
// The request target for a folder and file name as the URL parser gives them
// (decoded): bytes that may not stand in a request line are percent-encoded.
std::string HTTPRequestTarget(std::string_view folder, std::string_view fileName);
// The media type of a Content-Type value: its parameters and blanks removed.
std::string MediaType(std::string_view contentType);

}  // namespace ferlo
