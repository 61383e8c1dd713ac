#pragma once
// Request bodies as clients send them, for the unit and black-box tests alike.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace jotpane::builders {

// The last chunk of a chunked body and the empty line that ends it (no trailer fields).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One chunk: its size in hexadecimal, then its data, each ending its line.
inline std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size);
  out.append(data);
  return out + "\r\n";
}

// A whole chunked body of `size` bytes of `fill`, in chunks of at most `chunk_size` bytes,
// then the last chunk.
inline std::string chunked_body(std::size_t size, std::size_t chunk_size, char fill = 'c') {
  std::string body;
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = left < chunk_size ? left : chunk_size;
    body += chunk(std::string(n, fill));
    left -= n;
  }
  return body + std::string(kLastChunk);
}

}  // namespace jotpane::builders
