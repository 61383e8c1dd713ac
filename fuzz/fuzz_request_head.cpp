// The request reader, fed the way a connection feeds it.
//
// Input: one control byte, then step bytes, then the bytes a client sends.
//   control bits 0-3  number of step bytes that follow (0: one byte per read)
//   control bits 4-5  3: a small head limit, from the byte after the steps;
//                     otherwise the server's own limit
// The stream is cut into reads of the step sizes (cycled). Each request on it
// is parsed twice: over a growing, moving buffer as reads arrive, and over all
// of its bytes at once. Both must agree with each other and with a plain
// reference reader written from the protocol rules, and a completed head must
// stay inside its bytes. Requests follow one another as on a persistent
// connection, with declared bodies skipped between them.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/chunked.h"
#include "http/connection.h"
#include "http/refusals.h"
#include "http/request.h"

using jotpane::http::BodyFraming;
using jotpane::http::ChunkedDecoder;
using jotpane::http::HeadParser;
using jotpane::http::Refusal;
using jotpane::http::RequestHead;
using jotpane::http::TargetForm;
using Status = HeadParser::Status;

// Marks the bytes of [begin, end) from `mid` on as out of bounds (AddressSanitizer only).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JOTPANE_FUZZ_POISON 1
#endif
#endif

namespace {

void annotate(const char* begin, const char* end, const char* old_mid, const char* new_mid) {
#ifdef JOTPANE_FUZZ_POISON
  __sanitizer_annotate_contiguous_container(begin, end, old_mid, new_mid);
#else
  (void)begin, (void)end, (void)old_mid, (void)new_mid;
#endif
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A view recorded as an offset into the parsed bytes, so results over
// different buffers compare.
struct Place {
  std::size_t offset = kNone;
  std::size_t length = 0;
  bool operator==(const Place&) const = default;
};

Place place_of(std::string_view view, std::string_view bytes) {
  if (view.empty()) return Place{kNone, 0};  // where an empty view points is not compared
  FUZZ_CHECK(view.data() >= bytes.data());
  FUZZ_CHECK(view.data() + view.size() <= bytes.data() + bytes.size());
  return Place{static_cast<std::size_t>(view.data() - bytes.data()), view.size()};
}

struct Outcome {
  Status status = Status::incomplete;
  Refusal refusal = Refusal::none;
  std::size_t head_length = 0;
  // The head, when complete.
  Place method, target, path, query, expect;
  TargetForm form = TargetForm::origin;
  int major = 0, minor = 0;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  bool close_requested = false, keep_alive_requested = false, ambiguous_framing = false;
  bool operator==(const Outcome&) const = default;
};

// What a finished parse tells, with the head's views checked to lie in the head.
Outcome observe(const HeadParser& parser, Status status, std::string_view bytes) {
  Outcome o;
  o.status = status;
  o.refusal = parser.refusal();
  if (status == Status::refused) {
    FUZZ_CHECK(o.refusal != Refusal::none);
    std::string_view reply = jotpane::http::refusal_reply(o.refusal);
    FUZZ_CHECK(reply.starts_with("HTTP/1.1 4") || reply.starts_with("HTTP/1.1 5"));
    FUZZ_CHECK(
        reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n") !=
        std::string_view::npos);
    return o;
  }
  FUZZ_CHECK(o.refusal == Refusal::none);
  if (status != Status::complete) return o;

  o.head_length = parser.head_length();
  FUZZ_CHECK(o.head_length >= 2 && o.head_length <= bytes.size());
  FUZZ_CHECK(bytes[o.head_length - 1] == '\n');
  const std::string_view head_bytes = bytes.substr(0, o.head_length);
  const RequestHead h = parser.head(bytes);
  o.method = place_of(h.method, head_bytes);
  o.target = place_of(h.target, head_bytes);
  o.path = place_of(h.path, head_bytes);
  o.query = place_of(h.query, head_bytes);
  o.expect = place_of(h.expect, head_bytes);
  o.form = h.form;
  o.major = h.major;
  o.minor = h.minor;
  o.framing = h.framing;
  o.content_length = h.content_length;
  o.close_requested = h.close_requested;
  o.keep_alive_requested = h.keep_alive_requested;
  o.ambiguous_framing = h.ambiguous_framing;

  // The request line's parts sit on its first line, in order.
  FUZZ_CHECK(jotpane::http::is_token(h.method));
  FUZZ_CHECK(!h.target.empty());
  FUZZ_CHECK(o.target.offset > o.method.offset);
  FUZZ_CHECK(head_bytes.substr(o.target.offset - 1, 1) == " ");
  for (unsigned char c : h.target) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  switch (h.form) {
    case TargetForm::asterisk: FUZZ_CHECK(h.target == "*" && h.path == "*"); break;
    case TargetForm::origin: FUZZ_CHECK(h.target.front() == '/' && h.path.starts_with('/')); break;
    case TargetForm::authority: FUZZ_CHECK(h.method == "CONNECT" && h.path.empty()); break;
    case TargetForm::absolute:
      FUZZ_CHECK(h.target.find("://") != std::string_view::npos);
      FUZZ_CHECK(h.path.empty() || h.path.front() == '/');
      break;
  }
  if (h.form == TargetForm::origin || h.form == TargetForm::absolute) {
    // The target ends with the path and, after a "?", the query.
    std::string tail(h.path);
    if (!h.query.empty()) tail += "?" + std::string(h.query);
    FUZZ_CHECK(h.target.ends_with(tail) || h.target.ends_with(tail + "?"));
  }
  const bool preface =
      h.method == "PRI" && h.form == TargetForm::asterisk && h.major == 2 && h.minor == 0;
  FUZZ_CHECK(h.major == 1 || preface);
  FUZZ_CHECK(h.framing != BodyFraming::chunked || h.at_least_http11());
  FUZZ_CHECK(h.framing == BodyFraming::length || h.content_length == 0);
  FUZZ_CHECK(h.content_length <= static_cast<std::uint64_t>(INT64_MAX));
  return o;
}

// ---------------------------------------------------------------------------
// Reference reader: the protocol rules written out plainly over all the bytes.

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}
bool hexdig(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}
bool lists_token(std::string_view value, std::string_view wanted) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view item =
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    if (same_text_ignoring_case(trim(item), wanted)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}
bool host_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("-._~!$&'()*+,;=%:[]", c) != nullptr);
}
// A Content-Length: decimal digits for a value that fits a signed 64-bit integer.
bool length_value(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  unsigned __int128 n = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(INT64_MAX) + 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = std::min(n * 10 + static_cast<unsigned>(c - '0'), cap);
  }
  if (n == cap) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

Outcome reference(std::string_view b) {
  Outcome o;
  auto refuse = [&](Refusal why) {
    Outcome r;
    r.status = Status::refused;
    r.refusal = why;
    return r;
  };
  std::size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    std::size_t lf = b.find('\n', pos);
    if (lf == std::string_view::npos) return false;
    line = b.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    return true;
  };
  auto at = [&](std::string_view part) {
    return Place{static_cast<std::size_t>(part.data() - b.data()), part.size()};
  };

  std::string_view line;
  do {
    if (!next_line(line)) return o;
  } while (line.empty());

  // Request line: method SP target SP HTTP/d.d
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(Refusal::bad_request);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[5] < '0' ||
      version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9')
    return refuse(Refusal::bad_request);
  if (!token(method) || target.empty()) return refuse(Refusal::bad_request);
  for (unsigned char c : target)
    if (is_ctl(c)) return refuse(Refusal::bad_request);
  o.major = version[5] - '0';
  o.minor = version[7] - '0';
  o.method = at(method);
  o.target = at(target);

  std::string_view path_and_query;
  bool has_path = true;
  if (target == "*") {
    o.form = TargetForm::asterisk;
    o.path = at(target);
    has_path = false;
  } else if (target[0] == '/') {
    o.form = TargetForm::origin;
    path_and_query = target;
  } else if (method == "CONNECT") {
    o.form = TargetForm::authority;
    has_path = false;
  } else {
    // scheme "://" authority [path] ["?" query]
    std::size_t i = 0;
    auto scheme_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    };
    if (!((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z')))
      return refuse(Refusal::bad_request);
    while (i < target.size() && scheme_char(target[i])) ++i;
    if (target.substr(i, 3) != "://") return refuse(Refusal::bad_request);
    std::size_t rest = i + 3;
    while (rest < target.size() && target[rest] != '/' && target[rest] != '?') ++rest;
    o.form = TargetForm::absolute;
    path_and_query = target.substr(rest);
  }
  if (has_path) {
    const std::size_t q = path_and_query.find('?');
    const std::string_view path = path_and_query.substr(0, q);
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '%') continue;
      if (i + 2 >= path.size() || !hexdig(path[i + 1]) || !hexdig(path[i + 2]))
        return refuse(Refusal::bad_request);
    }
    o.path = at(path);
    if (q != std::string_view::npos) o.query = at(path_and_query.substr(q + 1));
  }
  if (o.path.length == 0) o.path = Place{};
  if (o.query.length == 0) o.query = Place{};

  // Header fields up to the empty line.
  unsigned hosts = 0;
  bool host_bad = false, bad_name = false, bad_value = false, any_field = false;
  std::vector<std::string_view> lengths, codings, connections;
  bool have_expect = false;
  while (true) {
    if (!next_line(line)) return Outcome{};
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return refuse(Refusal::bad_request);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(Refusal::bad_request);
    any_field = true;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (!token(name)) {
      bad_name = true;
      continue;
    }
    for (unsigned char c : value)
      if (is_ctl(c) && c != '\t') bad_value = true;
    if (same_text_ignoring_case(name, "Host")) {
      if (++hosts == 1)
        host_bad = !std::all_of(value.begin(), value.end(), [](char c) { return host_char(c); });
    } else if (same_text_ignoring_case(name, "Content-Length")) {
      lengths.push_back(value);
    } else if (same_text_ignoring_case(name, "Transfer-Encoding")) {
      codings.push_back(value);
    } else if (same_text_ignoring_case(name, "Connection")) {
      connections.push_back(value);
    } else if (same_text_ignoring_case(name, "Expect") && !have_expect) {
      have_expect = true;
      if (!value.empty()) o.expect = at(value);
    }
  }
  o.head_length = pos;

  const std::string_view m = method;
  const bool http11 = o.major > 1 || (o.major == 1 && o.minor >= 1);
  const bool chunked = http11 && codings.size() == 1;
  const bool preface = m == "PRI" && o.form == TargetForm::asterisk && o.major == 2 && o.minor == 0;
  std::uint64_t length = 0;
  if (hosts > 1) return refuse(Refusal::bad_request);
  if (http11 && !codings.empty() &&
      (codings.size() > 1 || !same_text_ignoring_case(codings[0], "chunked")))
    return refuse(Refusal::unsupported_transfer_encoding);
  for (std::string_view v : lengths)
    if (v != lengths[0]) return refuse(Refusal::bad_request);
  if (!chunked && !lengths.empty() && !length_value(lengths[0], length))
    return refuse(Refusal::bad_request);
  if (o.major != 1 && !preface) return refuse(Refusal::unsupported_version);
  if (http11 && hosts == 0 && m != "CONNECT" && !(preface && !any_field))
    return refuse(Refusal::missing_host);
  if (hosts == 1 && host_bad) return refuse(Refusal::malformed_host);
  if (bad_name) return refuse(Refusal::invalid_header_name);
  if (bad_value) return refuse(Refusal::invalid_header_value);

  o.status = Status::complete;
  if (chunked) {
    o.framing = BodyFraming::chunked;
    o.ambiguous_framing = !lengths.empty();
  } else if (!lengths.empty()) {
    o.framing = BodyFraming::length;
    o.content_length = length;
    o.ambiguous_framing = !http11 && !codings.empty();
  } else {
    o.ambiguous_framing = !http11 && !codings.empty();
  }
  for (std::string_view v : connections)
    if (lists_token(v, "close")) o.close_requested = true;
  o.keep_alive_requested = !connections.empty() && lists_token(connections[0], "keep-alive");
  return o;
}

// Compared with the reference: offsets of empty views are not.
Outcome without_empty_places(Outcome o) {
  for (Place* p : {&o.method, &o.target, &o.path, &o.query, &o.expect})
    if (p->length == 0) *p = Place{};
  return o;
}

// ---------------------------------------------------------------------------
// The connection's side.

// A read buffer that grows by moving to a larger allocation, as the server's
// does; bytes past those the parser is shown are poisoned, so any look beyond
// them is reported.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  void append(const char* src, std::size_t n) {
    if (size_ + n > capacity_) {
      std::size_t capacity = std::max<std::size_t>({16, size_ + n, capacity_ * 2});
      capacity = (capacity + 7) & ~std::size_t{7};  // whole shadow granules
      char* fresh = new char[capacity];
      if (size_ > 0) std::memcpy(fresh, data_, size_);
      release();
      data_ = fresh;
      capacity_ = capacity;
      shown_ = capacity;  // all addressable until the next show()
    } else {
      expose(capacity_);
    }
    if (n > 0) std::memcpy(data_ + size_, src, n);
    size_ += n;
  }

  // The first `n` bytes, with everything after them poisoned.
  std::string_view show(std::size_t n) {
    n = std::min(n, size_);
    expose(n);
    return {data_, n};
  }
  std::size_t size() const { return size_; }

 private:
  void expose(std::size_t n) {
    if (data_ == nullptr) return;
    annotate(data_, data_ + capacity_, data_ + shown_, data_ + n);
    shown_ = n;
  }
  void release() {
    if (data_ == nullptr) return;
    annotate(data_, data_ + capacity_, data_ + shown_, data_ + capacity_);
    delete[] data_;
    data_ = nullptr;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0, shown_ = 0;
};

// Read sizes, cycled; none means one byte per read.
class Schedule {
 public:
  explicit Schedule(std::string_view steps) : steps_(steps) {}
  std::size_t next() {
    if (steps_.empty()) return 1;
    const unsigned char s = static_cast<unsigned char>(steps_[index_++ % steps_.size()]);
    return s < 0xf0 ? s + 1u : (s - 0xefu) * 512u;  // the top values read in large blocks
  }

 private:
  std::string_view steps_;
  std::size_t index_ = 0;
};

// All bytes at once, over an allocation of exactly their size.
Outcome parse_whole(std::string_view request, std::size_t limit) {
  const std::size_t n = std::min(request.size(), limit);
  std::vector<char> copy(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(n));
  const std::string_view bytes(copy.data(), copy.size());
  HeadParser parser;
  Status status = parser.parse(bytes);
  Outcome o = observe(parser, status, bytes);
  // Asking again changes nothing.
  FUZZ_CHECK(parser.parse(bytes) == status);
  FUZZ_CHECK(observe(parser, status, bytes) == o);
  if (status == Status::incomplete && request.size() >= limit) {
    o = Outcome{};
    o.status = Status::refused;
    o.refusal = Refusal::head_too_large;
  }
  if (status == Status::complete) {
    // The head alone, without what follows it, reads the same.
    HeadParser alone;
    FUZZ_CHECK(alone.parse(bytes.substr(0, o.head_length)) == Status::complete);
    FUZZ_CHECK(observe(alone, Status::complete, bytes.substr(0, o.head_length)) == o);
  }
  return o;
}

// As the connection does: parse what has arrived (up to the limit), read more
// while the head is incomplete, give up at the limit or the stream's end.
// `received` counts the stream's bytes already read before this request began.
Outcome parse_as_read(std::string_view request, std::size_t limit, Schedule& schedule,
                      std::size_t& received) {
  ReadBuffer buffer;
  buffer.append(request.data(), std::min(received, request.size()));
  HeadParser parser;
  while (true) {
    std::string_view shown = buffer.show(limit);
    const Status status = parser.parse(shown);
    if (status != Status::incomplete) {
      Outcome o = observe(parser, status, shown);
      return o;
    }
    if (buffer.size() >= limit) {
      FUZZ_CHECK(jotpane::http::refusal_reply(Refusal::head_too_large)
                     .starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
      Outcome o;
      o.status = Status::refused;
      o.refusal = Refusal::head_too_large;
      return o;
    }
    if (buffer.size() == request.size()) return observe(parser, status, shown);  // peer gone
    const std::size_t n = std::min(schedule.next(), request.size() - buffer.size());
    buffer.append(request.data() + buffer.size(), n);
    received += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  std::string_view input(p, size);
  const unsigned control = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const std::size_t step_count = std::min<std::size_t>(control & 15, input.size());
  Schedule schedule(input.substr(0, step_count));
  input.remove_prefix(step_count);
  std::size_t limit = jotpane::http::kHeadLimit;
  if (((control >> 4) & 3) == 3 && !input.empty()) {
    limit = 1 + static_cast<unsigned char>(input[0]) * 4u;
    input.remove_prefix(1);
  }

  // Requests one after another on one connection.
  std::size_t offset = 0;
  std::size_t received = 0;  // bytes of the stream read so far, counted from `offset`
  for (int n = 0; n < 16 && offset < input.size(); ++n) {
    const std::string_view request = input.substr(offset);
    const Outcome whole = parse_whole(request, limit);
    const Outcome read = parse_as_read(request, limit, schedule, received);
    FUZZ_CHECK(whole == read);
    if (whole.refusal != Refusal::head_too_large) {
      const Outcome expected = reference(request.substr(0, std::min(request.size(), limit)));
      FUZZ_CHECK_MSG(without_empty_places(whole) == without_empty_places(expected), request);
    }
    if (whole.status != Status::complete || whole.ambiguous_framing) break;

    // Skip the body, as the server does when it drains one.
    std::size_t next = whole.head_length;
    if (whole.framing == BodyFraming::length) {
      if (whole.content_length > request.size() - next) break;
      next += static_cast<std::size_t>(whole.content_length);
    } else if (whole.framing == BodyFraming::chunked) {
      ChunkedDecoder decoder;
      std::size_t used = 0;
      if (decoder.feed(request.substr(next), used) != ChunkedDecoder::Status::done) break;
      FUZZ_CHECK(used <= request.size() - next);
      next += used;
    }
    offset += next;
    received = received > next ? received - next : 0;
  }
  return 0;
}
