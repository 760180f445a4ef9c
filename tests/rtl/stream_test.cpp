/*
 * Tests the stream classes over memory, strings and files. Cases that memory and string streams
 * must answer alike are written once and run for both types. The file tests work in a temporary
 * directory and use inner blocks to close a stream before the file is read back or opened again.
 * They also cover sharing between opens, within one process and across two.
 */
#include "rtl/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace ferlo {
namespace {

using test::ReadFile;
using test::TempDir;

// Builds the string with an explicit length so that zero bytes in the stream are kept.
std::string Contents(TMemoryStream& m) {
  return std::string(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

void WriteText(const std::string& name, const std::string& text) {
  // The temporary is destroyed at the end of the statement, which flushes and closes the file
  // before the caller opens it.
  std::ofstream(name, std::ios::binary) << text;
}

// ---- memory and string streams share one behaviour; each case runs on both.

template <class S>
class ByteStreamTest : public ::testing::Test {};
using ByteStreams = ::testing::Types<TMemoryStream, TStringStream>;
// Instantiates each TYPED_TEST below once per type in the list, with TypeParam as the stream
// class.
TYPED_TEST_SUITE(ByteStreamTest, ByteStreams);

TYPED_TEST(ByteStreamTest, ReadWriteSeek) {
  TypeParam s;
  s.WriteBuffer("hello world", 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Size(), 11);

  // The steps depend on their order, as each starts where the last one stopped. From 6, a move of
  // -2 gives 4; with a size of 11, -5 from the end gives 6 and +3 gives 14. Positions past the end
  // are allowed and do not change the size.
  struct Step {
    int64_t offset;
    TSeekOrigin origin;
    int64_t want;
  } steps[] = {{0, soFromBeginning, 0}, {6, soFromBeginning, 6}, {-2, soFromCurrent, 4},
               {-5, soFromEnd, 6},      {3, soFromEnd, 14},     {0, soFromCurrent, 14}};
  for (const auto& st : steps) EXPECT_EQ(s.Seek(st.offset, st.origin), st.want) << st.offset;
  // A move before the start is refused and changes nothing.
  EXPECT_EQ(s.Seek(-100, soFromCurrent), -1);
  EXPECT_EQ(s.Position(), 14);

  // Reading at or beyond the end gives nothing; the position is 64-bit.
  char buf[32];
  EXPECT_EQ(s.Read(buf, 5), 0);
  // The cast comes before the shift, since shifting a 32-bit int by 32 is undefined.
  EXPECT_EQ(s.Seek(int64_t(5) << 32, soFromBeginning), int64_t(5) << 32);
  EXPECT_EQ(s.Read(buf, 5), 0);
  EXPECT_EQ(s.Size(), 11);

  // Writing inside overwrites without cutting what follows.
  s.SetPosition(6);
  s.WriteBuffer("WO", 2);
  s.SetPosition(0);
  // Asking for 32 bytes returns the 11 there are. Read reports a short count, while ReadBuffer
  // raises.
  EXPECT_EQ(s.Read(buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello WOrld");

  // Writing after a gap fills the gap with zeros.
  s.SetPosition(14);
  // The old end was 11, so bytes 11 to 13 become zeros and the size becomes 15.
  s.WriteBuffer("!", 1);
  s.SetPosition(0);
  EXPECT_EQ(s.Read(buf, sizeof buf), 15);
  EXPECT_EQ(std::string(buf, 15), std::string("hello WOrld\0\0\0!", 15));
}

TYPED_TEST(ByteStreamTest, SetSizeAndBufferErrors) {
  TypeParam s;
  s.WriteBuffer("abcdef", 6);
  s.SetSize(3);
  EXPECT_EQ(s.Size(), 3);
  EXPECT_EQ(s.Position(), 3);  // pulled back to the new end
  // Growing leaves the position alone and, as the read below shows, adds zeros rather than the old
  // "def".
  s.SetSize(8);
  EXPECT_EQ(s.Position(), 3);
  s.SetPosition(0);
  char buf[8];
  s.ReadBuffer(buf, 8);
  EXPECT_EQ(std::string(buf, 8), std::string("abc\0\0\0\0\0", 8));

  // Two bytes remain of the 8, so a request for 3 has to raise.
  s.SetPosition(6);
  try {
    s.ReadBuffer(buf, 3);
    // FAIL returns from the test and throws nothing, so the handler below does not catch it.
    FAIL() << "no EReadError";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
  s.ReadBuffer(buf, 0);  // nothing asked, nothing wrong
  // For Write a zero or negative count means nothing written, while ReadBuffer raises on a
  // negative one.
  EXPECT_EQ(s.Write(buf, 0), 0);
  EXPECT_EQ(s.Write(buf, -4), 0);
}

TEST(MemoryStreamTest, GrowsLargeAndCopies) {
  TMemoryStream m;
  std::string chunk(1000, 'q');
  for (int i = 0; i < 3000; ++i) {
    // Marks each chunk with a letter, so a byte misplaced while the memory grows shows up. Chunk
    // 2999 starts at offset 2999000 and carries letter 9 counted from a, which is j.
    chunk[0] = char('a' + i % 26);
    m.WriteBuffer(chunk.data(), int64_t(chunk.size()));
  }
  EXPECT_EQ(m.Size(), 3000000);
  EXPECT_GE(m.Capacity(), m.Size());
  EXPECT_EQ(static_cast<const char*>(m.Memory())[2999000], char('a' + 2999 % 26));

  // CopyFrom with 0 takes the whole source from its start.
  m.SetPosition(1234);
  TMemoryStream copy;
  EXPECT_EQ(copy.CopyFrom(m, 0), 3000000);
  EXPECT_EQ(Contents(copy), Contents(m));
  // With a count, from the source's position; too few bytes raise.
  m.SetPosition(2999000);
  TStringStream part;
  EXPECT_EQ(part.CopyFrom(m, 1000), 1000);
  EXPECT_EQ(part.DataString()[0], char('a' + 2999 % 26));
  // Only 500 bytes remain, half of what the copy below asks for.
  m.SetPosition(2999500);
  EXPECT_THROW(part.CopyFrom(m, 1000), EReadError);

  // Swap and move hand the bytes over without copying.
  const void* bytes = m.Memory();
  TMemoryStream other;
  other.Swap(m);
  EXPECT_EQ(other.Memory(), bytes);
  EXPECT_EQ(m.Size(), 0);
  TMemoryStream moved(std::move(other));
  EXPECT_EQ(moved.Memory(), bytes);
  EXPECT_EQ(moved.Size(), 3000000);
  moved.Clear();
  EXPECT_EQ(moved.Size(), 0);
  EXPECT_EQ(moved.Memory(), nullptr);
}

TEST(MemoryStreamTest, FilesAndOtherStreams) {
  TempDir dir;
  std::string name = dir / "data.bin";
  TMemoryStream m;
  m.WriteBuffer("stored bytes", 12);
  m.SaveToFile(name);
  EXPECT_EQ(ReadFile(name), "stored bytes");

  TMemoryStream loaded;
  loaded.LoadFromFile(name);
  EXPECT_EQ(Contents(loaded), "stored bytes");

  TStringStream text("from a string");
  // Moves off the start so that the load below can't pass by simply reading from the current
  // position.
  text.SetPosition(5);
  loaded.LoadFromStream(text);  // the whole source, whatever its position
  EXPECT_EQ(Contents(loaded), "from a string");
  TStringStream out;
  loaded.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "from a string");

  EXPECT_THROW(loaded.LoadFromFile(dir / "missing"), EFOpenError);
}

TEST(StringStreamTest, ReadStringStopsAtTheEnd) {
  TStringStream s("abcdef");
  EXPECT_EQ(s.ReadString(2), "ab");
  // Four characters are left of the ten asked for, so the string is shorter and nothing is raised.
  EXPECT_EQ(s.ReadString(10), "cdef");
  EXPECT_EQ(s.ReadString(1), "");
  s.SetPosition(100);
  EXPECT_EQ(s.ReadString(1), "");
  s.SetPosition(2);
  s.WriteString("XY");
  EXPECT_EQ(s.DataString(), "abXYef");
}

// ---- file streams

TEST(FileStreamTest, CreateOpenAndErrors) {
  TempDir dir;
  std::string name = dir / "f.txt";
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.Position(), 10);
    EXPECT_EQ(f.FileName(), name);
  }
  EXPECT_EQ(ReadFile(name), "0123456789");
  {
    TFileStream f(name, fmOpenReadWrite);
    // Three from the end of 10 bytes is 7, which leaves 3 for the read. That puts the position at
    // 10, and cutting the file to 4 pulls it back.
    EXPECT_EQ(f.Seek(-3, soFromEnd), 7);
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 3);
    f.SetSize(4);
    EXPECT_EQ(f.Position(), 4);
    EXPECT_EQ(f.Size(), 4);
  }
  EXPECT_EQ(ReadFile(name), "0123");
  {
    TFileStream f(name, fmCreate);  // truncates
    EXPECT_EQ(f.Size(), 0);
  }

  struct Bad {
    std::string file;
    uint32_t mode;
    std::string message;
  } bads[] = {
      {dir / "missing", fmOpenRead, "Cannot open file " + dir / "missing"},
      {dir / "no/such/folder.txt", fmCreate, "Cannot create file " + dir / "no/such/folder.txt"},
      {dir.path(), fmOpenRead, "Cannot open file " + dir.path()},  // a folder is not a file
      {name, 3, "Cannot open file " + name},                        // no such access
  };
  for (const auto& b : bads) {
    try {
      TFileStream f(b.file, b.mode);
      // Records the failure but lets the loop go on to the remaining cases, which FAIL would not.
      ADD_FAILURE() << b.file << " opened";
    } catch (const EStreamError& e) {
      // The handler catches the common base class, so the exact class is checked by name on the
      // next line.
      EXPECT_EQ(e.Message(), b.message);
      EXPECT_EQ(std::string(e.ClassName()), b.mode == fmCreate ? "EFCreateError" : "EFOpenError");
    }
  }
}

TEST(FileStreamTest, SetSizeFailureRaisesTheSystemError) {
  TempDir dir;
  std::string name = dir / "ro.txt";
  WriteText(name, "abc");
  TFileStream f(name, fmOpenRead | fmShareDenyNone);
  try {
    f.SetSize(1);
    FAIL() << "no EOSError";
  } catch (const EOSError& e) {
    EXPECT_NE(e.ErrorCode, 0);
    // Tests for the prefix only, because what follows depends on the system's error.
    EXPECT_EQ(e.Message().rfind("System Error.  Code: ", 0), 0u) << e.Message();
  }
  EXPECT_EQ(ReadFile(name), "abc");
}

TEST(FileStreamTest, PositionsBeyondFourGigabytes) {
  TempDir dir;
  std::string name = dir / "sparse.bin";
  // The value is 5368709127, above the 4294967296 where a 32-bit offset would wrap. Seeking there
  // writes nothing; the gap comes from the short write at the far end.
  const int64_t far = (int64_t(5) << 30) + 7;
  {
    TFileStream f(name, fmCreate);
    EXPECT_EQ(f.Seek(far, soFromBeginning), far);
    f.WriteBuffer("end", 3);
    EXPECT_EQ(f.Size(), far + 3);
  }
  TFileStream f(name, fmOpenRead);
  EXPECT_EQ(f.Seek(-3, soFromEnd), far);
  char buf[3];
  f.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "end");
}

// Two opens of one file, as Windows decides them: the second succeeds when
// each one's access is allowed by the other's sharing.
TEST(FileStreamTest, SharingFollowsAccessAndShareModes) {
  TempDir dir;
  std::string name = dir / "shared.txt";
  WriteText(name, "x");
  const uint32_t accesses[] = {fmOpenRead, fmOpenWrite, fmOpenReadWrite};
  const uint32_t shares[] = {fmShareCompat, fmShareExclusive, fmShareDenyWrite, fmShareDenyRead, fmShareDenyNone};
  // An open that shares nothing, fmShareCompat or fmShareExclusive, falls to the default and
  // allows 0.
  auto allowed = [](uint32_t share) {  // 1 read, 2 write
    switch (share) {
      case fmShareDenyWrite: return 1u;
      case fmShareDenyRead: return 2u;
      case fmShareDenyNone: return 3u;
      default: return 0u;
    }
  };
  auto wants = [](uint32_t access) { return access == fmOpenRead ? 1u : access == fmOpenWrite ? 2u : 3u; };
  for (uint32_t a1 : accesses)
    for (uint32_t s1 : shares)
      for (uint32_t a2 : accesses)
        for (uint32_t s2 : shares) {
          TFileStream first(name, a1 | s1);
          // An open is refused when it wants a bit the other does not allow. If the first reads
          // with fmShareDenyWrite it allows 1: a second reader sharing everything wants 1 and
          // succeeds, while a writer wants 2 and fails.
          bool expect = (wants(a2) & ~allowed(s1)) == 0 && (wants(a1) & ~allowed(s2)) == 0;
          bool opened = true;
          try {
            // Lives just inside the try block, so it is closed again before the next combination.
            TFileStream second(name, a2 | s2);
          } catch (const EFOpenError&) {
            opened = false;
          }
          EXPECT_EQ(opened, expect) << "first " << (a1 | s1) << " second " << (a2 | s2);
        }
  // Closing releases: an exclusive open succeeds once the others are gone.
  { TFileStream reader(name, fmOpenRead | fmShareDenyNone); }
  // Stays open to the end of the test, which is what makes the fmCreate below fail. That refusal
  // has to come before any truncation, or the "x" would be lost.
  TFileStream exclusive(name, fmOpenReadWrite | fmShareExclusive);
  // A refused fmCreate leaves the file's bytes alone.
  EXPECT_THROW(TFileStream(name, fmCreate | fmShareDenyNone), EFCreateError);
  EXPECT_EQ(ReadFile(name), "x");
}

TEST(FileStreamTest, SharingHoldsAcrossProcesses) {
  TempDir dir;
  std::string name = dir / "shared.txt";
  WriteText(name, "x");
  TFileStream held(name, fmOpenWrite | fmShareDenyWrite);
  // Opens the file in a forked child and reports success through its exit code. A child ended by a
  // signal counts as not opened.
  auto childOpens = [&](uint32_t mode) {
    pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      try {
        TFileStream f(name, mode);
      } catch (...) {
        code = 1;
      }
      // Leaves at once, without running the exit handlers or flushing the buffers copied from the
      // parent, so the child can't repeat the test program's output.
      _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(childOpens(fmOpenRead | fmShareDenyNone));
  EXPECT_FALSE(childOpens(fmOpenWrite | fmShareDenyNone));
  EXPECT_FALSE(childOpens(fmOpenRead | fmShareDenyWrite));  // would deny the held writer
}

// Both streams use one system handle, so reading 6 bytes through h also moves owner. The owner is
// declared first and therefore outlives h.
TEST(FileStreamTest, HandleStreamWrapsAnOpenHandle) {
  TempDir dir;
  std::string name = dir / "h.txt";
  WriteText(name, "handle data");
  TFileStream owner(name, fmOpenRead);
  THandleStream h(owner.Handle());
  EXPECT_EQ(h.Size(), 11);
  char buf[6];
  h.ReadBuffer(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "handle");
  EXPECT_EQ(owner.Position(), 6);  // one file position
  EXPECT_EQ(h.Write("x", 1), 0);   // read-only handle: nothing written
}

}  // namespace
}  // namespace ferlo
