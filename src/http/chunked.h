#pragma once
// Decoder for the chunked transfer coding of a request body. It only walks the
// framing and counts the data bytes; the data itself is never needed. Trailer
// fields are ignored, but every trailer line must be a field line: a token, a
// colon, and a value with no control character but tab.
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
  // Chunk framing (size lines with their extensions and line ends, and the line
  // end after each chunk's data) may take kFramingPerDataByte bytes for every
  // data byte, beyond a first kFramingAllowance; a body whose framing outweighs
  // its data by more is malformed. Without this, the bound on a body's data
  // bounds nothing: 1-byte chunks with 4 KiB extensions make a 256 KiB body
  // 1 GiB to read. With it, reading D data bytes reads at most 17 D + 64 KiB,
  // trailers aside. Senders cut chunks of KiBs, whose framing is a few bytes;
  // one that sends every byte as a chunk of its own uses 5 ("1\r\n", "\r\n")
  // and may still name an extension of 11; and the allowance holds 16 size
  // lines at their longest.
  static constexpr std::uint64_t kFramingAllowance = 64 * 1024;
  static constexpr std::uint64_t kFramingPerDataByte = 16;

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
    trailer_start,  // first byte of a trailer line, or of the empty line that ends them
    trailer_name,   // further bytes of a field name, up to its colon
    trailer_value,  // the field value, up to the line end
    trailer_lf,     // the line feed after a carriage return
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
  // Framing bytes that may still come: the allowance, plus what data earned.
  std::uint64_t framing_left_ = kFramingAllowance;
};

}  // namespace jotpane::http
