/*
 * Quotes text by decoding one UTF-8 character at a time from the front of the view, then copying
 * or escaping it. A byte that begins no well-formed sequence is escaped alone and decoding resumes
 * at the next one, so each pass consumes input and the loop ends.
 */
#include "cli/quote.h"

#include <cstddef>
#include <cstdint>

#include "base/chars.h"
#include "cli/printable.h"

namespace jotpane {
namespace {

// Decodes one character of well-formed UTF-8 at the start of text (not empty). Returns the
// number of bytes it takes, or 0 when the first byte does not begin a well-formed sequence.
std::size_t decode_utf8(std::string_view text, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed; this test must precede the reads of
  // the later bytes.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 82 AC starts as 0x2, grows to 0x82, then 0x20AC.
  char32_t r = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) r = (r << 6) | (byte(i) & 0x3F);
  out = r;
  return length;
}

// Writes the highest digit first, zero-padded: 0x1b with two digits uses shifts 4 and 0.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += chars::hex_digit(value >> shift);
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    const std::size_t width = decode_utf8(text, r);
    if (width == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    // Tested before is_printable, which would let these punctuation characters through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (is_printable(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          append_hex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          append_hex(out, r, 4);
        } else {
          out += "\\U";
          append_hex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace jotpane
