#pragma once
// Decoder for the chunked transfer coding of a request body. It only walks the
// framing and counts the data bytes; the data itself is never needed.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jotpane::http {

class ChunkedDecoder {
 public:
  enum class Status { more, done, malformed };

  // Consumes bytes from the front of `in`, stopping right after the body's end
  // (so bytes of a following request stay unread). `consumed` tells how many
  // bytes were used.
  Status feed(std::string_view in, std::size_t& consumed) noexcept;

  // Data bytes seen so far, chunk framing not counted.
  std::uint64_t data_bytes() const noexcept { return data_bytes_; }

  // Hexadecimal digits of a chunk size: 16 fill the 64 bits the size is counted in.
  static constexpr unsigned kMaxSizeDigits = 16;
  // A size line (size plus extensions) beyond this is junk no sender needs; refusing it
  // bounds the time spent on a body nobody reads.
  static constexpr std::size_t kMaxSizeLine = 4096;
  // The whole trailer section, bounded for the same reason.
  static constexpr std::size_t kMaxTrailers = 64 * 1024;

 private:
  enum class State {
    size_first,  // first hexadecimal digit of a chunk size
    size,        // further digits
    size_blank,  // blanks after the digits
    extension,   // ";" and what follows, up to the line end
    size_lf,     // the line feed after a carriage return
    data,
    data_cr,
    data_lf,
    trailer_start,
    trailer_line,
    last_lf,
    done,
    malformed,
  };

  State state_ = State::size_first;
  std::uint64_t chunk_left_ = 0;
  unsigned digits_ = 0;
  std::size_t line_length_ = 0;
  std::size_t trailer_length_ = 0;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace jotpane::http
