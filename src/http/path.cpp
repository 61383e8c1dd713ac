/*
 * Puts request paths into a form that can be compared and redirected to, and builds the redirect's
 * texts. needs_encoding and encode_path share one table of allowed bytes, while is_clean tests
 * without allocating what clean_path would rebuild. These work on the text as sent; decodes_to
 * alone interprets percent escapes.
 */
#include "http/path.h"

#include "base/chars.h"

namespace jotpane::http {
namespace {

// Bytes that stand in a path as they are: unreserved, sub-delimiters, ":", "@",
// "/", and "%" (the sender's own escapes, already checked to be well formed).
constexpr auto kPathChar = chars::alnum_and("-._~!$&'()*+,;=:@/%");

using chars::hex_value;

}  // namespace

bool needs_encoding(std::string_view path) noexcept {
  for (const char c : path)
    if (!kPathChar[chars::byte(c)]) return true;
  return false;
}

// Since "%" passes through, escapes already there are not encoded twice: "/a b%20" becomes
// "/a%20b%20".
std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const unsigned char b = chars::byte(c);
    if (kPathChar[b]) {
      out += c;
    } else {
      out += '%';
      out += chars::hex_digit_upper(b >> 4U);
      out += chars::hex_digit_upper(b);
    }
  }
  return out;
}

bool is_clean(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  // Look at each segment: none may be empty (but the last, after a trailing
  // slash), ".", or "..".
  std::size_t i = 1;
  // i may equal the size, so that the empty segment after a trailing slash is looked at too; for
  // "/" it is the only one.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    bool last = slash == path.size();
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && !last) return false;
    i = slash + 1;
  }
  return true;
}

// Between segments out ends with a slash: "/a/./b/../c" grows to "/a/b/", falls back to "/a/" and
// ends as "/a/c".
std::string clean_path(std::string_view path) {
  const bool trailing_slash = !path.empty() && path.back() == '/';
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment written, if any; ".." at the root goes alone.
      if (out.size() > 1) {
        out.pop_back();  // its slash
        // rfind now meets the slash before the segment: "/a/b" is cut to "/a/".
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(segment);
    out += '/';
  }
  // The root's own slash stays even when the path had none, so an empty path gives "/".
  if (out.size() > 1 && !trailing_slash) out.pop_back();
  return out;
}

bool decodes_to(std::string_view path, std::string_view expected) noexcept {
  std::size_t j = 0;
  for (std::size_t i = 0; i < path.size(); ++i, ++j) {
    char c = path[i];
    // Three characters must be left for both digits to be in range; a malformed escape is compared
    // as it stands.
    if (c == '%' && path.size() - i >= 3) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (j >= expected.size() || expected[j] != c) return false;
  }
  return j == expected.size();
}

std::string location_value(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (const char c : target) {
    const unsigned char b = chars::byte(c);
    if (b > 0x7f) {
      out += '%';
      out += chars::hex_digit(b >> 4U);
      out += chars::hex_digit(b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string redirect_body(std::string_view target) {
  constexpr std::string_view kLinkStart = "<a href=\"";
  constexpr std::string_view kLinkEnd = "\">Temporary Redirect</a>.\n\n";
  std::string out(kLinkStart);
  out.reserve(kLinkStart.size() + target.size() + kLinkEnd.size());
  for (char c : target) {
    // The target goes into a quoted attribute, where a bare quote would end the link and let the
    // rest be read as markup.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  out += kLinkEnd;
  return out;
}

}  // namespace jotpane::http
