// The command line and its integer syntax.
//
// The input, whole, is an option value: parse_int64 must agree with a plain
// reference reader, and a value it accepts must read back the same from every
// form it can be written in (each base and prefix, signs, underscores).
// quote_text of the input must be valid UTF-8 without control bytes that
// unquotes back to the input. The input split at NUL bytes is an argument
// list: parse_command_line must agree with a reference parser written from
// the option rules, and each error must be one of the known messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/number.h"
#include "cli/options.h"
#include "cli/quote.h"

using jotpane::CommandLine;
using jotpane::IntError;
using jotpane::IntParse;

namespace {

int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sign, then "0x" / "0o" / "0b" (either case) or a leading-zero octal number
// or a decimal one; digit groups joined by single underscores, one more
// allowed right after a prefix. Syntax is judged before range.
IntParse reference_int(std::string_view s) {
  const IntParse syntax{0, IntError::syntax};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' &&
      std::string_view("xXoObB").find(s[1]) != std::string_view::npos) {
    base = (s[1] | 0x20) == 'x' ? 16 : (s[1] | 0x20) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    if (s.starts_with('_')) s.remove_prefix(1);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
  }
  if (s.empty()) return syntax;
  unsigned __int128 magnitude = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  std::size_t group = 0;
  for (char c : s) {
    if (c == '_') {
      if (group == 0) return syntax;
      group = 0;
      continue;
    }
    const int d = digit_of(c);
    if (d < 0 || d >= base) return syntax;
    ++group;
    magnitude = std::min(magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d), cap);
  }
  if (group == 0) return syntax;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return IntParse{negative ? INT64_MIN : INT64_MAX, IntError::range};
  const auto m = static_cast<std::uint64_t>(magnitude);
  return IntParse{negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m),
                  IntError::none};
}

// `value` written in `base` with the given prefix, underscores where `pattern`'s bits say.
std::string written(std::int64_t value, int base, std::string_view prefix, std::uint64_t pattern,
                    bool plus, bool upper) {
  std::uint64_t m =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  do {
    const unsigned d = static_cast<unsigned>(m % static_cast<unsigned>(base));
    digits += static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    m /= static_cast<unsigned>(base);
  } while (m != 0);
  std::reverse(digits.begin(), digits.end());
  std::string out = value < 0 ? "-" : plus ? "+" : "";
  out += prefix;
  // After a prefix an underscore may come before the first digit.
  if (!prefix.empty() && (pattern & 1)) out += '_';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && ((pattern >> (i % 63)) & 1)) out += '_';
    out += digits[i];
  }
  return out;
}

void check_integer(std::string_view text) {
  const IntParse got = jotpane::parse_int64(text);
  const IntParse want = reference_int(text);
  FUZZ_CHECK_MSG(got.error == want.error, text);
  if (got.error != IntError::syntax) FUZZ_CHECK_MSG(got.value == want.value, text);
  if (got.error != IntError::none) return;

  std::uint64_t pattern = 0x9e3779b97f4a7c15ull * (text.size() + 1);
  for (char c : text) pattern = (pattern ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  const bool plus = pattern & 2, upper = pattern & 4;
  const std::int64_t v = got.value;
  for (const auto& [base, prefix] : {std::pair<int, std::string_view>{10, ""},
                                     {16, "0x"},
                                     {16, "0X"},
                                     {8, "0o"},
                                     {8, "0O"},
                                     {2, "0b"},
                                     {2, "0B"}}) {
    for (std::uint64_t underscores : {std::uint64_t{0}, pattern}) {
      const std::string form = written(v, base, prefix, underscores, plus, upper);
      const IntParse back = jotpane::parse_int64(form);
      FUZZ_CHECK_MSG(back.error == IntError::none && back.value == v, form);
    }
  }
  // Leading-zero octal.
  std::string octal = written(v, 8, "", 0, plus, upper);
  octal.insert(octal.find_first_of("01234567"), "0");
  const IntParse back = jotpane::parse_int64(octal);
  FUZZ_CHECK_MSG(back.error == IntError::none && back.value == v, octal);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b(0) < 0x80) return 1;
  if (b(0) >= 0xc2 && b(0) <= 0xdf) n = 2;
  else if (b(0) >= 0xe0 && b(0) <= 0xef)
    n = 3, lo = b(0) == 0xe0 ? 0xa0 : 0x80, hi = b(0) == 0xed ? 0x9f : 0xbf;
  else if (b(0) >= 0xf0 && b(0) <= 0xf4)
    n = 4, lo = b(0) == 0xf0 ? 0x90 : 0x80, hi = b(0) == 0xf4 ? 0x8f : 0xbf;
  else return 0;
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return n;
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Reads a quoted text back, checking each escape stands where it must.
void check_quote(std::string_view text) {
  const std::string q = jotpane::quote_text(text);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (std::size_t i = 0; i < q.size();) {
    const std::size_t n = utf8_length(std::string_view(q).substr(i));
    FUZZ_CHECK_MSG(n > 0, q);  // the quoted text is valid UTF-8
    i += n;
  }
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f);

  const std::string_view inner = std::string_view(q).substr(1, q.size() - 2);
  std::string back;
  auto hex_value = [&](std::size_t at, std::size_t count) {
    FUZZ_CHECK(at + count <= inner.size());
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + count; ++k) {
      const int d = digit_of(inner[k]);
      FUZZ_CHECK(d >= 0 && !(inner[k] >= 'A' && inner[k] <= 'F'));  // lower-case digits
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (std::size_t i = 0; i < inner.size();) {
    const char c = inner[i];
    FUZZ_CHECK(c != '"');
    if (c != '\\') {
      // Kept as it is: the same bytes as the text at this point.
      back += c;
      ++i;
      continue;
    }
    FUZZ_CHECK(i + 1 < inner.size());
    const char e = inner[i + 1];
    const std::string_view named = "abfnrtv";
    const std::string_view controls = "\a\b\f\n\r\t\v";
    if (e == '"' || e == '\\') {
      back += e;
      i += 2;
    } else if (named.find(e) != std::string_view::npos) {
      back += controls[named.find(e)];
      i += 2;
    } else if (e == 'x') {
      const std::uint32_t v = hex_value(i + 2, 2);
      if (v < 0x80) {
        // Only control bytes without a short name.
        FUZZ_CHECK(v < 0x20 || v == 0x7f);
        FUZZ_CHECK(controls.find(static_cast<char>(v)) == std::string_view::npos);
      } else {
        // A byte that does not begin well-formed UTF-8 where it stands.
        FUZZ_CHECK(back.size() < text.size() && utf8_length(text.substr(back.size())) == 0);
      }
      back += static_cast<char>(v);
      i += 4;
    } else if (e == 'u' || e == 'U') {
      const std::uint32_t v = hex_value(i + 2, e == 'u' ? 4 : 8);
      FUZZ_CHECK(v >= 0x80 && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff));
      FUZZ_CHECK((e == 'u') == (v < 0x10000));
      append_utf8(back, v);
      i += e == 'u' ? 6 : 10;
    } else {
      FUZZ_CHECK_MSG(false, q);
    }
  }
  FUZZ_CHECK_MSG(back == text, q);
}

// The option rules, step by step.
CommandLine reference_command_line(std::span<const std::string_view> args) {
  CommandLine r;
  auto fail = [&](std::string message) {
    r.outcome = CommandLine::Outcome::error;
    r.error = std::move(message);
    return r;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    ++i;
    std::string_view value;
    bool has_value = false;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      r.outcome = CommandLine::Outcome::help;
      return r;
    }
    if (name != "port") return fail("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -port");
      value = args[i++];
    }
    const IntParse p = reference_int(value);
    if (p.error != IntError::none)
      return fail("invalid value " + jotpane::quote_text(value) + " for flag -port: " +
                  (p.error == IntError::range ? "value out of range" : "parse error"));
    r.port = p.value;
  }
  return r;
}

void check_command_line(std::string_view input) {
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (args.size() < 16) {
    const std::size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul == std::string_view::npos ? input.npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  // Each argument in an allocation of its own size, as argv strings are apart.
  std::vector<std::string> owned(args.begin(), args.end());
  std::vector<std::string_view> views(owned.begin(), owned.end());

  const CommandLine got = jotpane::parse_command_line(views);
  const CommandLine want = reference_command_line(views);
  FUZZ_CHECK(got.outcome == want.outcome);
  if (got.outcome == CommandLine::Outcome::run) FUZZ_CHECK(got.port == want.port);
  if (got.outcome == CommandLine::Outcome::error) {
    FUZZ_CHECK_MSG(got.error == want.error, got.error);
    FUZZ_CHECK(got.error.starts_with("bad flag syntax: ") ||
               got.error.starts_with("flag provided but not defined: -") ||
               got.error == "flag needs an argument: -port" ||
               (got.error.starts_with("invalid value \"") &&
                (got.error.ends_with("\" for flag -port: parse error") ||
                 got.error.ends_with("\" for flag -port: value out of range"))));
  } else {
    FUZZ_CHECK(got.error.empty());
  }
  // Parsing the same list again gives the same.
  const CommandLine again = jotpane::parse_command_line(views);
  FUZZ_CHECK(again.outcome == got.outcome && again.port == got.port && again.error == got.error);

  for (std::string_view arg : views) check_integer(arg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_integer(text);
  check_quote(text);
  check_command_line(text);
  return 0;
}
