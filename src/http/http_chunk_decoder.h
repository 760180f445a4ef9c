// The decoder of chunked bodies: written the raw bytes of a chunked body in
// pieces of any size, it writes the chunk data to its target. It keeps no
// more than a size line's worth of bytes, whatever the chunk sizes.
#pragma once
#include <cstdint>
#include <string>

#include "net/transfer_socket.h"
#include "rtl/stream.h"

namespace ferlo {

// The data of a large chunk may go straight from the socket to the file
// behind (a window onto it): the size lines and line ends between chunks
// take buffered passes of their own.
class THTTPChunkDecoderStream : public TStream, public TDirectFileWindow {
  FERLO_CLASS(THTTPChunkDecoderStream, TStream)
 public:
  // Chunks smaller than this go through the buffer whole.
  static constexpr int64_t LeastDirectChunk = 262144;
  // What a buffered pass reads past a chunk's data: its line end and the
  // next size line (longer ones take more passes).
  static constexpr uint32_t SizeLineStep = 512;
  // A size line (digits, extensions) longer than this is refused.
  static constexpr int64_t MaxSizeLine = 65536;

  THTTPChunkDecoderStream(TStream* target, bool ownsTarget);
  ~THTTPChunkDecoderStream() override;
  THTTPChunkDecoderStream(const THTTPChunkDecoderStream&) = delete;
  THTTPChunkDecoderStream& operator=(const THTTPChunkDecoderStream&) = delete;

  // Accepts count bytes (ignored once Finished). Answers 0 when the body is
  // malformed (ErrorText says why) or the target took less than it was given.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

  bool Finished() const { return finished_; }
  bool Failed() const { return !ErrorText.empty(); }
  TStream* Target() const { return target_; }
  // Chunk data written to the target so far.
  int64_t Decoded() const { return decoded_; }
  std::string ErrorText;

  TStream* DirectFile() override { return target_; }
  // The rest of the chunk whose data is under way; 0 anywhere else.
  int64_t DirectRoom() override;
  void WroteDirectly(int64_t count) override;
  uint32_t BufferedStep() override;

 private:
  enum TState : uint8_t { dsSize, dsExtension, dsSizeLF, dsData, dsDataCR, dsDataLF };
  bool Fail(const char* text);

  // The size line read so far (a memory of at most MaxSizeLine bytes).
  TMemoryStream pending_;
  bool finished_ = false;
  bool ownsTarget_;
  TStream* target_;
  TState state_ = dsSize;
  int64_t size_ = 0;       // of the chunk whose size line is being read
  int32_t digits_ = 0;     // hexadecimal digits of that line
  int64_t remaining_ = 0;  // data bytes of the current chunk still to come
  int64_t chunk_ = 0;      // the size of the last chunk begun
  int64_t decoded_ = 0;
};

}  // namespace ferlo
