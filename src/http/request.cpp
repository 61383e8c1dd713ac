/*
 * Reads a request head line by line from a growing buffer and gathers the facts that route and
 * frame the request. parse() finds complete lines, the two line parsers record offsets, counts and
 * flags, and finish() judges them together once the empty line arrives. Malformed lines are
 * refused at once, while bad names, bad values and Host problems wait for finish(), which decides
 * which one is reported. After parse() returns complete, head() turns the offsets back into views.
 */
#include "http/request.h"

#include <cstring>

#include "base/chars.h"

namespace jotpane::http {
namespace {

using chars::is_alpha;
using chars::is_control;
using chars::is_digit;

// Characters a Host value may hold: those of a host name, an IP literal
// (with a zone), and a port.
constexpr auto kHostChar = chars::alnum_and("!$%&'()*+,-.:;=[]_~");

bool is_hex(char c) { return chars::hex_value(c) >= 0; }
using chars::to_lower;

bool valid_field_value(std::string_view v) {
  for (const char c : v)
    if (is_control(c) && c != '\t') return false;
  return true;
}

// An empty value passes, since there is no character to reject.
bool valid_host(std::string_view v) {
  for (const char c : v)
    if (!kHostChar[chars::byte(c)]) return false;
  return true;
}

// "%" must introduce two hexadecimal digits.
bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The count includes the "%" itself, so an escape needs 3 characters. In "/a%2" the "%" is at
    // 2 of 4, leaving 2, and the path is refused.
    if (s.size() - i < 3) return false;
    if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

HeadParser::Status HeadParser::refuse(Refusal why) noexcept {
  refusal_ = why;
  return Status::refused;
}

HeadParser::Status HeadParser::parse(std::string_view bytes) noexcept {
  // A settled outcome is repeated without reading further. Refusal is tested first because
  // head_length_ is already set when finish() refuses a head.
  if (refusal_ != Refusal::none) return Status::refused;
  if (head_length_ != 0) return Status::complete;
  while (true) {
    const char* found = nullptr;
    if (scanned_ < bytes.size())
      found = static_cast<const char*>(
          std::memchr(bytes.data() + scanned_, '\n', bytes.size() - scanned_));
    if (found == nullptr) {
      // Only scanned_ moves on; line_start_ stays at the start of the partial line. After "GET /
      // HT" the next search begins at 8, but the line still begins at 0.
      scanned_ = bytes.size();
      return Status::incomplete;
    }
    std::size_t lf = static_cast<std::size_t>(found - bytes.data());
    std::size_t begin = line_start_;
    std::size_t end = lf;  // the line without its line feed
    // The carriage return is optional and at most one is dropped. The test against begin keeps an
    // empty line from looking at the byte before it.
    if (end > begin && bytes[end - 1] == '\r') --end;
    // Both offsets advance before the line is judged, so each `continue` below resumes at the next
    // line.
    line_start_ = scanned_ = lf + 1;

    if (!have_request_line_) {
      if (end == begin) continue;  // empty lines before a request are skipped
      if (!parse_request_line(bytes, begin, end)) return refuse(Refusal::bad_request);
      have_request_line_ = true;
      continue;
    }
    if (end == begin) {
      head_length_ = lf + 1;
      return finish(bytes);
    }
    if (!parse_field_line(bytes, begin, end)) return refuse(Refusal::bad_request);
  }
}

bool HeadParser::parse_request_line(std::string_view bytes, std::size_t begin,
                                    std::size_t end) noexcept {
  std::string_view line = bytes.substr(begin, end - begin);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  // Only the first two spaces split the line. "GET /a b HTTP/1.1" leaves "b HTTP/1.1" as the
  // version, which is 10 characters instead of 8 and is refused.
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);

  // The size test comes first so that the indexed reads stay in bounds.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7]))
    return false;
  major_ = version[5] - '0';
  minor_ = version[7] - '0';
  if (!is_token(method)) return false;
  if (target.empty()) return false;
  for (const char c : target)
    if (is_control(c)) return false;

  auto span_of = [bytes](std::string_view part) { return Span::of(part, bytes); };
  method_ = span_of(method);
  target_ = span_of(target);

  std::string_view rest;  // path and query
  if (target == "*") {
    form_ = TargetForm::asterisk;
    path_ = span_of(target);
    return true;
  }
  if (target.front() == '/') {
    form_ = TargetForm::origin;
    rest = target;
  } else if (method == "CONNECT") {
    form_ = TargetForm::authority;  // host and port: no path at all
    // An empty piece of target, not a default view, because Span::of() subtracts pointers and
    // needs one that lies within bytes.
    path_ = span_of(target.substr(0, 0));
    return true;
  } else {
    // scheme "://" authority, then the path and query
    std::size_t i = 0;
    if (!is_alpha(target[0])) return false;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
      ++i;
    if (target.substr(i, 3) != "://") return false;
    std::size_t after_authority = target.find_first_of("/?", i + 3);
    if (after_authority == std::string_view::npos) after_authority = target.size();
    form_ = TargetForm::absolute;
    rest = target.substr(after_authority);
  }
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  // Escapes are checked in the path only; the query is kept as sent.
  if (!valid_escapes(path)) return false;
  path_ = span_of(path);
  if (question != std::string_view::npos) query_ = span_of(rest.substr(question + 1));
  else query_ = span_of(rest.substr(rest.size()));
  return true;
}

bool HeadParser::parse_field_line(std::string_view bytes, std::size_t begin,
                                  std::size_t end) noexcept {
  // parse() passes no empty line here, so front() below has a character to read.
  std::string_view line = bytes.substr(begin, end - begin);
  // A line that begins with white space would continue the one before it, an
  // obsolete form that is refused rather than guessed at.
  if (line.front() == ' ' || line.front() == '\t') return false;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_blanks(line.substr(colon + 1));
  any_field_ = true;
  // A bad name doesn't stop the scan: the flag is kept so that finish() can report faults of
  // higher rank first. Reading name[0] further down relies on is_token() refusing an empty name.
  if (!is_token(name)) {
    bad_name_ = true;
    return true;
  }
  if (!valid_field_value(value)) bad_value_ = true;

  auto span_of = [bytes](std::string_view part) { return Span::of(part, bytes); };
  // The first letter narrows the comparisons; a newly recognised field must go under its own
  // lower-case letter.
  switch (to_lower(name[0])) {
    case 'h':
      if (equals_ignoring_case(name, "host")) {
        if (host_count_++ == 0) host_malformed_ = !valid_host(value);
      }
      break;
    case 'c':
      if (equals_ignoring_case(name, "content-length")) {
        // Repeated lengths must match as text: "5" and "5" agree, "5" and "05" conflict.
        if (length_count_++ == 0) length_value_ = span_of(value);
        else if (value != length_value_.in(bytes)) length_conflict_ = true;
      } else if (equals_ignoring_case(name, "connection")) {
        if (has_token(value, "close")) close_ = true;
        if (connection_count_++ == 0) keep_alive_ = has_token(value, "keep-alive");
      }
      break;
    case 't':
      if (equals_ignoring_case(name, "transfer-encoding")) {
        ++coding_count_;
        // The whole value must be "chunked". "gzip, chunked" leaves this false, and finish()
        // refuses it for HTTP/1.1.
        coding_is_chunked_ = equals_ignoring_case(value, "chunked");
      }
      break;
    case 'e':
      if (!have_expect_ && equals_ignoring_case(name, "expect")) {
        have_expect_ = true;
        expect_ = span_of(value);
      }
      break;
    default: break;
  }
  return true;
}

// The order of these checks chooses the reply when a head has several faults: two Host fields plus
// a bad name give bad_request, not invalid_header_name.
HeadParser::Status HeadParser::finish(std::string_view bytes) noexcept {
  const bool http11 = is_http11_or_later(major_, minor_);
  if (host_count_ > 1) return refuse(Refusal::bad_request);
  if (http11 && coding_count_ > 0 && (coding_count_ > 1 || !coding_is_chunked_))
    return refuse(Refusal::unsupported_transfer_encoding);
  if (length_conflict_) return refuse(Refusal::bad_request);
  const bool chunked = http11 && coding_count_ == 1;
  // Under chunked framing the length isn't used, so it needn't be a number, though conflicting
  // lengths were already refused above.
  if (!chunked && length_count_ > 0) {
    std::uint64_t ignored = 0;
    if (!parse_length(length_value_.in(bytes), ignored)) return refuse(Refusal::bad_request);
  }
  // "PRI * HTTP/2.0" opens an HTTP/2 connection. It passes the version check, and the Host check
  // too if no field follows it.
  const bool preface =
      method_.in(bytes) == "PRI" && form_ == TargetForm::asterisk && major_ == 2 && minor_ == 0;
  if (major_ != 1 && !preface) return refuse(Refusal::unsupported_version);
  if (http11 && host_count_ == 0 && method_.in(bytes) != "CONNECT" && !(preface && !any_field_))
    return refuse(Refusal::missing_host);
  if (host_count_ == 1 && host_malformed_) return refuse(Refusal::malformed_host);
  if (bad_name_) return refuse(Refusal::invalid_header_name);
  if (bad_value_) return refuse(Refusal::invalid_header_value);
  return Status::complete;
}

// Call after parse() returned complete, with bytes starting at the same request; the buffer may
// have moved since.
RequestHead HeadParser::head(std::string_view bytes) const noexcept {
  RequestHead h;
  h.method = method_.in(bytes);
  h.target = target_.in(bytes);
  h.form = form_;
  h.path = form_ == TargetForm::asterisk ? h.target : path_.in(bytes);
  h.query = query_.in(bytes);
  h.major = major_;
  h.minor = minor_;
  const bool http11 = h.at_least_http11();
  // One coding is enough to test, because finish() let through only a single "chunked" for these
  // versions.
  if (http11 && coding_count_ == 1) {
    h.framing = BodyFraming::chunked;
    h.ambiguous_framing = length_count_ > 0;
  } else if (length_count_ > 0) {
    h.framing = BodyFraming::length;
    // The result can be ignored: finish() has already parsed this same text successfully.
    parse_length(length_value_.in(bytes), h.content_length);
    if (!http11 && coding_count_ > 0) h.ambiguous_framing = true;
  } else if (!http11 && coding_count_ > 0) {
    h.ambiguous_framing = true;
  }
  h.close_requested = close_;
  h.keep_alive_requested = keep_alive_;
  if (have_expect_) h.expect = expect_.in(bytes);
  return h;
}

}  // namespace jotpane::http
