// The chunk decoder, the response head and the request target on their own:
// every way of cutting a body into pieces, the limits, and bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/http_chunk_decoder.h"
#include "http/http_response.h"
#include "http/http_transaction.h"
#include "rtl/stream.h"
#include "support/temp_dir.h"

namespace ferlo::test {
namespace {

// Holds what a run of writes left behind. Bytes, end and error are kept apart because a body cut
// short has no error and is still not finished.
struct Decoded {
  std::string Bytes;
  bool Finished = false;
  std::string Error;
};

// Writes the pieces to a decoder over a string stream.
Decoded Decode(const std::vector<std::string>& pieces) {
  TStringStream out("");
  THTTPChunkDecoderStream d(&out, false);
  // A short count means the decoder refused the piece, so the remaining pieces are not offered.
  for (const std::string& p : pieces)
    if (d.Write(p.data(), static_cast<int64_t>(p.size())) != static_cast<int64_t>(p.size())) break;
  return {out.DataString(), d.Finished(), d.ErrorText};
}

// 24 bytes in all: the first chunk ends at offset 9, the second size line at 12, the second chunk
// at 19, and the last chunk's size line at 22.
const std::string kWiki = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST(HTTPChunkDecoder, EveryCutOfABodyGivesItsData) {
  // One cut and two cuts at every place: inside size lines, between CR and
  // LF, inside data, inside the trailer.
  const std::vector<std::string> bodies = {
      kWiki,
      "4;name=value\r\nWiki\r\n5 \r\npedia\r\n0\r\nExpires: never\r\n\r\n",
      "004\nWiki\n05\npedia\n0\n\n",
      "A\r\n0123456789\r\n1\r\nX\r\n00\r\n\r\n",
  };
  // Matched to bodies by index, so the two lists must grow together. The bodies cover an
  // extension, a space after the size, a trailer, leading zeros, bare LF line ends, a hex size (A
  // is 10) and a last chunk written as 00.
  const std::vector<std::string> expected = {"Wikipedia", "Wikipedia", "Wikipedia", "0123456789X"};
  for (size_t b = 0; b < bodies.size(); ++b) {
    const std::string& body = bodies[b];
    // j starts at i and both may reach the end, so some pieces are empty: i equal to j is a single
    // cut, and zero-length writes are covered too. The 24 bytes of kWiki give 325 pairs.
    for (size_t i = 0; i <= body.size(); ++i)
      for (size_t j = i; j <= body.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "body " << b << " cut at " << i << " and " << j);
        Decoded d = Decode({body.substr(0, i), body.substr(i, j - i), body.substr(j)});
        ASSERT_EQ(d.Bytes, expected[b]);
        ASSERT_TRUE(d.Finished);
        ASSERT_EQ(d.Error, "");
      }
    std::vector<std::string> bytes;
    // The finest cut, one byte per write, so no state may depend on seeing two bytes together.
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(Decode(bytes).Bytes, expected[b]);
  }
}

TEST(HTTPChunkDecoder, AfterTheLastChunkEverythingIsIgnored) {
  TStringStream out("");
  THTTPChunkDecoderStream d(&out, false);
  // The extra text is itself a well-formed chunk, so a decoder that started over after the end
  // would add "garbage" to the output.
  const std::string body = kWiki + "7\r\ngarbage\r\n";
  EXPECT_EQ(d.Write(body.data(), static_cast<int64_t>(body.size())), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(d.Finished());
  // Ignored bytes are still reported as taken; a short count would look like a failure to the
  // writer.
  EXPECT_EQ(d.Write("more", 4), 4);
  EXPECT_EQ(out.DataString(), "Wikipedia");
}

TEST(HTTPChunkDecoder, ABodyCutShortIsNotFinished) {
  // The cuts fall inside the first size line, after it, after the first chunk, after the second
  // size line, and inside the last chunk's line. Running out of input is no error here, so a
  // caller has to ask Finished.
  for (size_t n : {0, 1, 3, 9, 12, 20, 21}) {
    Decoded d = Decode({kWiki.substr(0, n)});
    EXPECT_FALSE(d.Finished) << n;
    EXPECT_EQ(d.Error, "") << n;
  }
}

TEST(HTTPChunkDecoder, MalformedBodiesFailClearly) {
  struct Case {
    const char* Name;
    std::string Body;
    // Null marks a body that must decode without an error.
    const char* Error;
  };
  // 8000000000000000 is 2^63, one more than a signed 64-bit number holds. Leading zeros do not
  // count towards that limit, so the long row ending in 1 is a chunk of one byte. In "Wikipedia"
  // under size 4, the p stands where the line end belongs.
  const std::vector<Case> cases = {
      {"no digits", "\r\nWiki\r\n", "Invalid chunk size line"},
      {"junk after digits", "4x\r\nWiki\r\n0\r\n\r\n", "Invalid chunk size line"},
      {"sixteen hex digits", "8000000000000000\r\n", "Invalid chunk size: more than 63 bits"},
      {"seventeen digits with zeros", "00000000000000000000000000000000001\r\nX\r\n0\r\n\r\n", nullptr},
      {"no line end after data", "4\r\nWikipedia\r\n0\r\n\r\n", "Invalid chunk: no line end after its data"},
      {"endless extension", "4;" + std::string(70000, 'e') + "\r\nWiki\r\n", "Invalid chunk size line: too long"},
      {"negative", "-4\r\nWiki\r\n", "Invalid chunk size line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Decoded d = Decode({c.Body});
    // The null test comes first because a std::string may not be compared with a null pointer.
    if (c.Error) {
      EXPECT_EQ(d.Error, c.Error);
      EXPECT_FALSE(d.Finished);
    } else {
      EXPECT_EQ(d.Error, "");
      EXPECT_TRUE(d.Finished);
    }
  }
  // The largest 63-bit size is a size; the data simply has not come.
  Decoded big = Decode({"7fffffffffffffff\r\nabc"});
  EXPECT_EQ(big.Error, "");
  // Data is passed on as it arrives, without waiting for the chunk to be complete.
  EXPECT_EQ(big.Bytes, "abc");
}

TEST(HTTPChunkDecoder, ADecoderThatFailedTakesNothingMore) {
  TStringStream out("");
  THTTPChunkDecoderStream d(&out, false);
  EXPECT_EQ(d.Write("zz\r\n", 4), 0);
  // The failure sticks: even a well-formed body is refused with 0 afterwards.
  EXPECT_EQ(d.Write(kWiki.data(), static_cast<int64_t>(kWiki.size())), 0);
  EXPECT_EQ(out.DataString(), "");
}

// ---------------------------------------------------------------------------

THTTPResponseHead Head(const std::string& status, const std::vector<std::string>& lines, int64_t range = 0) {
  THTTPResponseHead h;
  // Reset takes the offset that was asked for and has to come before parsing, since the answer is
  // judged against it.
  h.Reset(range);
  // After a bad status line no header is parsed, and the caller finds the reason in Error.
  if (!h.ParseStatusLine(status)) return h;
  for (const std::string& l : lines)
    if (!h.ParseHeaderLine(l)) break;
  return h;
}

TEST(HTTPResponseHead, StatusLines) {
  struct Case {
    const char* Line;
    int32_t Status;
    const char* Reason;
    bool Ok;
  };
  // A code needs exactly three digits and must be at least 100, so 099 fails. The reason may be
  // missing, and the protocol name may be in lower case.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200, "OK", true},
      {"http/1.0 404 Not Found", 404, "Not Found", true},
      {"HTTP/1.1 302", 302, "", true},
      {"HTTP/1.1 206 Partial Content", 206, "Partial Content", true},
      {"HTTP/1.1 20 OK", 0, nullptr, false},
      {"HTTP/1.1 2000 OK", 0, nullptr, false},
      {"HTTP/1.1 abc OK", 0, nullptr, false},
      {"HTTP/1.1 099 Low", 0, nullptr, false},
      {"HTTP/1.1", 0, nullptr, false},
      {"hello world", 0, nullptr, false},
      {"", 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    THTTPResponseHead h;
    h.Reset(0);
    EXPECT_EQ(h.ParseStatusLine(c.Line), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(h.Status, c.Status);
      // The class is the first digit, so 404 gives 4.
      EXPECT_EQ(h.Class, c.Status / 100);
      EXPECT_EQ(h.ReasonPhrase, c.Reason);
    } else {
      EXPECT_NE(h.Error, "");
    }
  }
}

TEST(HTTPResponseHead, HeadersGiveSizeRangeTypeCodingDateAndLocation) {
  THTTPResponseHead h = Head(
      "HTTP/1.1 200 OK",
      {"Content-Length:5", "content-type:  text/plain ", "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT", "X-Other: 1"},
      1000);
  EXPECT_EQ(h.Error, "");
  EXPECT_EQ(h.Size, 5);
  EXPECT_EQ(h.ContentLength, 5);
  EXPECT_EQ(h.Range, 0);  // a 200 sends the whole entity
  EXPECT_EQ(h.ContentType, "text/plain");
  EXPECT_TRUE(h.HasLastModified);
  EXPECT_EQ(h.LastModified, "Wed, 21 Oct 2015 07:28:00 GMT");

  // A 206: the range and the total from Content-Range, Content-Length is the part's.
  h = Head("HTTP/1.1 206 Partial Content", {"Content-Length: 4000", "Content-Range: bytes 1000-4999/5000"}, 1000);
  EXPECT_EQ(h.Error, "");
  EXPECT_EQ(h.Range, 1000);
  // Positions are inclusive, so 1000-4999 is 4000 bytes, while Size is the total of the whole
  // entity.
  EXPECT_EQ(h.Size, 5000);
  EXPECT_EQ(h.ContentLength, 4000);

  h = Head("HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */5000"}, 5000);
  // The offset asked for equals the total, so there is no byte left to send.
  EXPECT_EQ(h.UnsatisfiedTotal, 5000);

  h = Head("HTTP/1.1 200 OK", {"Transfer-Encoding: Chunked"});
  EXPECT_TRUE(h.Chunked);
  h = Head("HTTP/1.1 200 OK", {"Transfer-Encoding: gzip, chunked"});
  EXPECT_FALSE(h.Chunked);
  // Only chunked on its own is accepted. Any other list replaces the server's 200 with a 501 made
  // here.
  EXPECT_EQ(h.Status, 501);
  EXPECT_EQ(h.ReasonPhrase, "Unimplemented Transfer-Encoding");

  // Only a redirection has a location, and only its first one counts.
  h = Head("HTTP/1.1 301 Moved", {"Location: /a", "Location: /b"});
  EXPECT_TRUE(h.HasLocation);
  EXPECT_EQ(h.Location, "/a");
  h = Head("HTTP/1.1 200 OK", {"Location: /a"});
  EXPECT_FALSE(h.HasLocation);

  // Not a number: size 0, no usable length.
  h = Head("HTTP/1.1 200 OK", {"Content-Length: lots"});
  EXPECT_EQ(h.Size, 0);
  // Unlike Size, ContentLength uses -1 for unknown, because 0 is a real length.
  EXPECT_EQ(h.ContentLength, -1);
}

TEST(HTTPResponseHead, BadHeadsFail) {
  struct Case {
    const char* Name;
    std::string Status;
    std::vector<std::string> Lines;
    const char* Error;
  };
  // One line over the limit, so it is the last line that fails.
  std::vector<std::string> many(1001, "X-Filler: 1");
  // A negative length is an error, though one that is no number at all is let through. A range
  // fails when its end lies before its start, or when its last position, such as 99, is not below
  // the total of 50.
  const std::vector<Case> cases = {
      {"negative length", "HTTP/1.1 200 OK", {"Content-Length: -5"}, "The server announced a negative Content-Length"},
      {"range without numbers",
       "HTTP/1.1 206 Partial",
       {"Content-Range: bytes a-b/c"},
       "The server's Content-Range cannot be read"},
      {"range backwards",
       "HTTP/1.1 206 Partial",
       {"Content-Range: bytes 10-5/100"},
       "The server's Content-Range cannot be read"},
      {"range past its total",
       "HTTP/1.1 206 Partial",
       {"Content-Range: bytes 0-99/50"},
       "The server's Content-Range cannot be read"},
      {"too many lines", "HTTP/1.1 200 OK", many, "The server's response has more than 1000 header lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Head(c.Status, c.Lines).Error, c.Error);
  }
}

TEST(HTTPRequestTarget, UnsafeBytesAreEncoded) {
  // With CR and LF encoded, the name stays within the request line and cannot begin a header of
  // its own.
  EXPECT_EQ(HTTPRequestTarget("/a b/", "c\r\nHost: evil"), "/a%20b/c%0D%0AHost:%20evil");
  EXPECT_EQ(HTTPRequestTarget("", ""), "/");
  // The query marks pass unchanged, and %41 is not encoded a second time to %2541.
  EXPECT_EQ(HTTPRequestTarget("/dir/", "f.txt?x=1&y=%41"), "/dir/f.txt?x=1&y=%41");
  EXPECT_EQ(HTTPRequestTarget("/\xC3\xA4/", "\"<>"), "/%C3%A4/%22%3C%3E");
}

TEST(HTTPFileNames, FromTheContentType) {
  TempDir dir;
  const std::string table = dir / "mime.types";
  std::ofstream(table) << "# comment\napplication/pdf\t\tpdf\nimage/svg+xml svg svgz\ntext/html html htm\n";
  // The table setting outlives this test, so the old value is kept and put back at the end.
  const std::string previous = SetMIMETypesFile(table);
  struct Case {
    const char* Type;
    const char* Name;
  };
  // A type found in the table gives its main part plus the first extension listed, so
  // image/svg+xml becomes image.svg and not image.svgz. HTML is index.html although the table
  // would make it text.html. Unknown types fall back to index.html as well, so path parts in the
  // header never reach the name.
  const std::vector<Case> cases = {
      {"", "index.html"},
      {"text/html", "index.html"},
      {"text/html; charset=utf-8", "index.html"},
      {"application/x-rar-compressed", "file.rar"},
      {"application/x-compressed", "file.zip"},
      {"image", "image"},
      {"application/pdf", "application.pdf"},
      {"Application/PDF", "application.pdf"},
      {"image/svg+xml", "image.svg"},
      {"application/x-unknown", "index.html"},
      {"../../etc/passwd", "index.html"},
  };
  // EXPECT lets the loop run on after a mismatch, so the line that restores the table is still
  // reached.
  for (const Case& c : cases) EXPECT_EQ(FileNameFromContentType(c.Type), c.Name) << c.Type;
  SetMIMETypesFile(previous);
}

}  // namespace
}  // namespace ferlo::test
