// The response writer, and the request body behind it.
//
// The input drives a handler: a random request head, a request body behind a
// fake connection, then header, status, write and finish calls with their
// sizes, and a fake output that may fail. What goes out must be a well-formed
// answer whose fields, framing, body and connection decision follow the rules
// for answers, and whose body decodes back to the bytes the handler wrote.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/body_reader.h"
#include "http/chunked.h"
#include "http/path.h"
#include "http/persistence.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

using namespace jotpane::http;

namespace {

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Collects what an answer sends; fails from a chosen call on.
class FakeOutput final : public Output {
 public:
  explicit FakeOutput(int fail_at) : fail_at_(fail_at) {}
  bool send(const iovec* parts, int count) override {
    FUZZ_CHECK(!failed_);                   // nothing is sent once sending has failed
    FUZZ_CHECK(count >= 1 && count <= 16);  // the socket output takes at most 16 parts
    if (calls_++ == fail_at_) {
      failed_ = true;
      return false;
    }
    for (int i = 0; i < count; ++i) {
      FUZZ_CHECK(parts[i].iov_len == 0 || parts[i].iov_base != nullptr);
      bytes_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    }
    return true;
  }
  const std::string& bytes() const { return bytes_; }
  bool failed() const { return failed_; }

 private:
  int fail_at_;
  int calls_ = 0;
  bool failed_ = false;
  std::string bytes_;
};

// A declared body as the connection keeps it: bytes that arrive in reads of a
// given size, drained with the chunked decoder or by counting a length.
class FakeBody final {
 public:
  FakeBody(const RequestHead& head, std::string_view stream, std::size_t read_size)
      : declared_(head.has_body()),
        chunked_(head.framing == BodyFraming::chunked),
        left_(head.content_length),
        stream_(stream),
        // Long bodies arrive in long reads, as from a socket; short ones in any.
        read_size_(std::max<std::size_t>(read_size, stream_.size() > 8192 ? 2048 : 1)) {}

  bool pending() const { return declared_ && !done_ && !failed_; }

  Drain drain(std::uint64_t max_length, std::uint64_t max_chunked) {
    ++calls;
    last_max_length = max_length;
    last_max_chunked = max_chunked;
    last_result = read_and_drop(max_length, max_chunked);
    return last_result;
  }

  int calls = 0;
  std::uint64_t last_max_length = 0, last_max_chunked = 0;
  Drain last_result = Drain::done;

 private:
  Drain read_and_drop(std::uint64_t max_length, std::uint64_t max_chunked) {
    if (!pending()) return failed_ ? Drain::failed : Drain::done;
    if (!chunked_ && left_ > max_length) return Drain::too_large;
    while (true) {
      const std::size_t n = std::min(read_size_, stream_.size() - position_);
      if (n == 0) {
        failed_ = true;  // the peer went away before the end
        return Drain::failed;
      }
      std::vector<char> read(stream_.begin() + static_cast<std::ptrdiff_t>(position_),
                             stream_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
      if (chunked_) {
        std::size_t used = 0;
        const auto status = decoder_.feed({read.data(), read.size()}, used);
        FUZZ_CHECK(used <= n);
        position_ += used;
        if (status == ChunkedDecoder::Status::malformed) {
          failed_ = true;
          return Drain::failed;
        }
        if (decoder_.data_bytes() > max_chunked) return Drain::too_large;
        if (status == ChunkedDecoder::Status::done) break;
      } else {
        const std::uint64_t take = std::min<std::uint64_t>(left_, n);
        position_ += static_cast<std::size_t>(take);
        left_ -= take;
        if (left_ == 0) break;
      }
    }
    done_ = true;
    return Drain::done;
  }

  bool declared_, chunked_;
  std::uint64_t left_;
  std::string_view stream_;
  std::size_t read_size_;
  std::size_t position_ = 0;
  bool done_ = false, failed_ = false;
  ChunkedDecoder decoder_;
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool lists(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (same_ignoring_case(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// A length the writer takes from a handler: decimal digits within the signed 64-bit range.
bool numeric_length(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::size_t first = s.find_first_not_of('0');
  if (first == std::string_view::npos) return true;
  s.remove_prefix(first);
  return s.size() < 19 || (s.size() == 19 && s <= "9223372036854775807");
}

bool http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char k = kShape[i];
    if (k == '0' && !(s[i] >= '0' && s[i] <= '9')) return false;
    if (k == 'A' && !(s[i] >= 'A' && s[i] <= 'Z')) return false;
    if (k == 'a' && !(s[i] >= 'a' && s[i] <= 'z')) return false;
    if (k != '0' && k != 'A' && k != 'a' && s[i] != k) return false;
  }
  return std::string_view("MonTueWedThuFriSatSun").find(s.substr(0, 3)) % 3 == 0 &&
         std::string_view("JanFebMarAprMayJunJulAugSepOctNovDec").find(s.substr(8, 3)) % 3 == 0;
}

// Names a handler uses: literals, since the writer keeps views of them.
constexpr std::string_view kNames[] = {
    "Content-Type",
    "content-type",
    "Location",
    "Content-Length",
    "content-length",
    "Connection",
    "X-Content-Type-Options",
    "Date",
    "X-A",
    "X-B",
    "X-C",
    "X-D",
    "Cache-Control",
    "ETag",
    "Vary",
    "Link",
};
constexpr std::string_view kStaticValues[] = {
    "text/html; charset=utf-8",
    "nosniff",
    "close",
    "keep-alive",
    "Close, upgrade",
    "0",
    "19",
    "abc",
    "+5",
    "-1",
    " 7",
    "99999999999999999999",
    "9223372036854775807",
    "",
};

// What the model knows of one header field.
struct Field {
  std::string_view name;
  std::string value;
};

// The handler's side as the rules describe it, kept beside the real writer.
struct Model {
  std::vector<Field> fields;  // in the order set
  int status = 0;
  bool header_sent = false;
  std::size_t used = 0;         // bytes in the 2048-byte buffer
  std::size_t first_write = 0;  // bytes passed on when the header went out
  bool done_at_header = false;
  std::vector<Field> fields_at_header;
  int status_at_header = 0;
  bool force_close = false, body_too_large = false;
  bool force_close_at_header = false, body_too_large_at_header = false;
  std::string written;  // every body byte, in order

  Field* find(std::string_view name) {
    for (Field& f : fields)
      if (same_ignoring_case(f.name, name)) return &f;
    return nullptr;
  }
  // Whether a field of this name fits: the writer holds kMaxFields and refuses one
  // more. Until the header is out the model holds what the writer holds; then the
  // writer may hold fewer (it leaves out a Content-Length that is no number and may
  // replace the Connection field), never a name the model lacks.
  bool fits(std::string_view name) {
    return find(name) != nullptr || fields.size() < static_cast<std::size_t>(Response::kMaxFields);
  }
  void set(std::string_view name, std::string value) {
    if (Field* f = find(name)) {
      f->name = name;
      f->value = std::move(value);
    } else {
      fields.push_back(Field{name, std::move(value)});
    }
  }
  // Whether the fields of these names fit once `freed` (when not empty) is removed.
  bool room_for(std::initializer_list<std::string_view> names, std::string_view freed = {}) {
    std::size_t count = fields.size() - (!freed.empty() && find(freed) != nullptr ? 1 : 0);
    for (std::string_view name : names)
      if (find(name) == nullptr) ++count;
    return count <= static_cast<std::size_t>(Response::kMaxFields);
  }
  void remove(std::string_view name) {
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (same_ignoring_case(it->name, name)) {
        fields.erase(it);
        return;
      }
  }
  void set_status(int code) {
    if (status == 0 && !header_sent) status = code;
  }
  void header_now(std::size_t first, bool done) {
    header_sent = true;
    first_write = first;
    done_at_header = done;
    fields_at_header = fields;
    status_at_header = status == 0 ? 200 : status;
    force_close_at_header = force_close;
    body_too_large_at_header = body_too_large;
  }
  void write(std::string_view bytes) {
    written.append(bytes);
    std::size_t n = bytes.size();
    if (n == 0) return;
    if (!header_sent && n > Response::kBufferSize - used)
      header_now(used == 0 ? n : Response::kBufferSize, false);
    while (n > Response::kBufferSize - used) {
      if (used == 0) return;  // past the buffer in one piece
      n -= Response::kBufferSize - used;
      used = 0;
    }
    used += n;
  }
  void finish() {
    if (!header_sent) header_now(used, true);
  }
};

// Body bytes: position-dependent, covering every byte value, so any loss,
// duplication or reordering shows.
std::string body_bytes(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(((from + i) * 131 + (from + i) / 253) & 0xff);
  return s;
}

// One chunk of `n` bytes and the last chunk.
std::string long_chunked(std::size_t n) {
  char line[24];
  const int length = std::snprintf(line, sizeof line, "%zx\r\n", n);
  std::string s(line, static_cast<std::size_t>(length));
  s.append(n, 'b');
  s += "\r\n0\r\n\r\n";
  return s;
}

void check_response(FuzzedDataProvider& in) {
  // The request.
  static constexpr std::string_view kMethods[] = {"GET", "HEAD",    "POST", "OPTIONS",
                                                  "PUT", "CONNECT", "head"};
  static constexpr std::string_view kExpect[] = {"", "100-continue", "100-CONTINUE, x", "foo"};
  RequestHead head;
  head.method = kMethods[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMethods) - 1)];
  head.target = head.path = "/";
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      head.major = 1;
      head.minor = 0;
      break;
    case 1:
    case 2:
      head.major = 1;
      head.minor = 1;
      break;
    default:
      head.major = 2;
      head.minor = 0;
      break;
  }
  const bool http11 = head.at_least_http11();
  std::string short_stream;
  std::string_view stream;
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: break;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: {
      head.framing = http11 && in.ConsumeBool() ? BodyFraming::chunked : BodyFraming::length;
      short_stream = in.ConsumeRandomLengthString(256);
      stream = short_stream;
      if (head.framing == BodyFraming::length) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0: head.content_length = stream.size(); break;
          case 1:
            head.content_length = in.ConsumeIntegralInRange<std::uint64_t>(0, stream.size() + 2);
            break;
          case 2: head.content_length = kDrainLimit - 1 + in.ConsumeIntegralInRange(0, 1); break;
          default:
            head.content_length = in.ConsumeIntegralInRange<std::uint64_t>(0, INT64_MAX);
            break;
        }
      }
      break;
    }
    default: {
      // A body just below, at or just above the drain limit.
      // Built once: long bodies are costly to make.
      static const std::string kLong(kDrainLimit + 1, 'b');
      static const std::string kChunked[3] = {
          long_chunked(kDrainLimit - 1), long_chunked(kDrainLimit), long_chunked(kDrainLimit + 1)};
      const std::size_t k = in.ConsumeIntegralInRange(0, 2);
      if (http11 && in.ConsumeBool()) {
        head.framing = BodyFraming::chunked;
        stream = kChunked[k];
      } else {
        head.framing = BodyFraming::length;
        head.content_length = kDrainLimit - 1 + k;
        stream = std::string_view(kLong).substr(0, kDrainLimit - 1 + k);
      }
      break;
    }
  }
  head.close_requested = in.ConsumeBool();
  head.keep_alive_requested = in.ConsumeBool();
  head.expect = kExpect[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kExpect) - 1)];
  head.ambiguous_framing = in.ConsumeIntegralInRange(0, 7) == 0;
  const std::size_t read_size = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const int fail_at = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(0, 6) : -1;

  FakeOutput out(fail_at);
  FakeBody body(head, stream, read_size);
  const bool pending_at_start = body.pending();
  // The connection's step before the answer: the body is dropped where that
  // may keep the connection.
  RequestFate fate{request_facts(head), Drain::done};
  if (const std::optional<BodyLimits> limits = body_to_read(BodyUse{}, fate.request))
    fate.body = body.drain(limits->max_length, limits->max_chunked);
  fate.request.body_unread = body.pending();
  Response r(head, out, fate);
  Model m;
  std::vector<std::unique_ptr<char[]>> lasting;  // bytes given to write_static()

  auto pick_name = [&] {
    return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
  };
  auto write_size = [&]() -> std::size_t {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: return in.ConsumeIntegralInRange<std::size_t>(0, 64);
      case 1: return in.ConsumeIntegralInRange<std::size_t>(2040, 2056);
      case 2: return in.ConsumeIntegralInRange<std::size_t>(0, 9000);
      default: {
        // Up to the buffer's free space, one byte either side.
        const std::size_t free = Response::kBufferSize - m.used;
        return free + in.ConsumeIntegralInRange<std::size_t>(0, 2) - (free > 0 ? 1 : 0);
      }
    }
  };

  // Sets a field through `set`; one more than the answer holds is refused (before its head
  // has gone out), and then the model keeps nothing of it either.
  auto set_field = [&](std::string_view name, std::string_view value, auto set) {
    const bool fits = m.fits(name);
    bool refused = false;
    try {
      set();
    } catch (const std::length_error&) {
      refused = true;
    }
    if (!m.header_sent) FUZZ_CHECK(refused == !fits);
    if (!refused) m.set(name, std::string(value));
  };

  for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
    const int what = in.ConsumeIntegralInRange(0, 11);
    if (what == 11) break;
    switch (what) {
      case 0: {
        const std::string_view name = pick_name();
        std::string value;
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0:
            value = std::string(in.ConsumeIntegralInRange<std::size_t>(400, 1200), 'v');
            break;
          case 1: value = std::to_string(in.ConsumeIntegralInRange<std::size_t>(0, 20000)); break;
          default: {
            // Printable text only: a handler never puts a line break in a value.
            for (char c : in.ConsumeRandomLengthString(40))
              if (c >= 0x20 && c < 0x7f) value += c;
          }
        }
        set_field(name, value, [&] { r.set_header(name, value); });
        break;
      }
      case 1: {
        const std::string_view name = pick_name();
        const std::string_view value =
            kStaticValues[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStaticValues) - 1)];
        set_field(name, value, [&] { r.set_header_static(name, value); });
        break;
      }
      case 2: {
        const std::string_view name = pick_name();
        m.remove(name);
        r.remove_header(name);
        break;
      }
      case 3: {
        static constexpr int kCodes[] = {100, 101, 200, 204, 304, 307, 400, 404, 417, 500, 505};
        const int code =
            in.ConsumeBool()
                ? kCodes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCodes) - 1)]
                : in.ConsumeIntegralInRange(100, 999);
        m.set_status(code);
        r.set_status(code);
        break;
      }
      case 4: {
        // A passing buffer, freed (and scribbled over) as soon as write() returns.
        const std::size_t n = write_size();
        const std::string bytes = body_bytes(m.written.size(), n);
        auto copy = std::make_unique<char[]>(n + 1);
        std::memcpy(copy.get(), bytes.data(), n);
        m.write(bytes);
        r.write({copy.get(), n});
        std::memset(copy.get(), '#', n);
        break;
      }
      case 5: {
        const std::size_t n = write_size();
        const std::string bytes = body_bytes(m.written.size(), n);
        lasting.push_back(std::make_unique<char[]>(n + 1));
        std::memcpy(lasting.back().get(), bytes.data(), n);
        m.write(bytes);
        r.write_static({lasting.back().get(), n});
        break;
      }
      case 6:
        m.force_close = true;
        r.close_connection();
        break;
      case 7:
        m.body_too_large = true;
        r.body_too_large();
        break;
      case 8: {
        // The error reply: its steps, in order.
        static constexpr std::string_view kMessages[] = {"404 page not found", "", "x"};
        const std::string_view message =
            kMessages[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMessages) - 1)];
        const int code = in.ConsumeBool() ? 404 : in.ConsumeIntegralInRange(100, 599);
        // A reply with no room for its fields is the caller's bug; not made here.
        if (!m.room_for({"Content-Type", "X-Content-Type-Options"}, "Content-Length")) break;
        m.remove("Content-Length");
        m.set("Content-Type", "text/plain; charset=utf-8");
        m.set("X-Content-Type-Options", "nosniff");
        m.set_status(code);
        m.write(std::string(message) + "\n");
        error_reply(r, message, code);
        break;
      }
      case 9: {
        // The redirect reply, to a target with bytes a Location must escape.
        std::string target = "/" + in.ConsumeRandomLengthString(in.ConsumeBool() ? 32 : 3000);
        std::erase_if(target, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
        if (!m.room_for({"Location", "Content-Type"})) break;
        m.set("Location", location_value(target));
        if (head.method == "GET" || head.method == "HEAD")
          m.set("Content-Type", "text/html; charset=utf-8");
        m.set_status(307);
        if (head.method == "GET") m.write(redirect_body(target));
        redirect_reply(r, head, target, 307);
        break;
      }
      case 10: {
        const std::string_view name = pick_name();
        // Before the header goes out the fields read back as set (the writer
        // may drop some of them when it produces the header).
        const Field* f = m.find(name);
        if (!m.header_sent)
          FUZZ_CHECK(r.header(name) == (f ? std::string_view(f->value) : std::string_view()));
        break;
      }
    }
    FUZZ_CHECK(r.header_sent() == m.header_sent);
    FUZZ_CHECK(r.status() == (m.status == 0 ? 200 : m.status));
  }
  m.finish();
  r.finish();
  FUZZ_CHECK(r.header_sent());

  // The decisions, as the rules state them.
  const int status = m.status_at_header;
  const bool allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  const bool head_request = head.method == "HEAD";
  std::vector<Field> fields = m.fields_at_header;
  const auto find = [&](std::string_view name) -> Field* {
    for (Field& f : fields)
      if (same_ignoring_case(f.name, name)) return &f;
    return nullptr;
  };
  const auto remove = [&](std::string_view name) {
    std::erase_if(fields, [&](const Field& f) { return same_ignoring_case(f.name, name); });
  };
  bool has_length = false;
  if (Field* f = find("Content-Length")) {
    if (numeric_length(f->value)) has_length = true;
    else remove("Content-Length");
  }
  const bool add_length =
      m.done_at_header && !has_length && allowed && (!head_request || m.first_write > 0);
  has_length = has_length || add_length;

  bool keep = http11 ? !head.close_requested
                     : head.keep_alive_requested && !head.close_requested &&
                           (head_request || has_length || !allowed);
  const Field* connection_field = find("Connection");
  const bool handler_closes =
      connection_field != nullptr && lists(connection_field->value, "close");
  const bool awaits_continue = http11 && pending_at_start && lists(head.expect, "100-continue");
  // Before the answer, the body is dropped where some answer could keep the
  // connection, and only there: never waited for on one that closes whatever
  // the answer.
  const bool may_keep_before =
      (http11 ? !head.close_requested : head.keep_alive_requested && !head.close_requested) &&
      !head.ambiguous_framing && !awaits_continue;
  if (may_keep_before && pending_at_start) {
    FUZZ_CHECK(body.calls == 1);
    FUZZ_CHECK(body.last_max_length == kDrainLimit - 1);
    FUZZ_CHECK(body.last_max_chunked == kDrainLimit);
  } else {
    FUZZ_CHECK(body.calls == 0);
  }
  if (handler_closes || m.force_close_at_header || head.ambiguous_framing ||
      m.body_too_large_at_header || awaits_continue)
    keep = false;

  // How dropping the body ended counts where the answer could keep the connection.
  bool drain_refused = false;
  if (keep && body.calls == 1) {
    if (body.last_result == Drain::too_large) drain_refused = true;
    if (body.last_result != Drain::done) keep = false;
  }
  if (keep && body.pending()) keep = false;  // its bytes would be taken for a request
  const bool no_body = head_request || !allowed;
  const bool chunked = !no_body && !has_length && http11;
  if (!no_body && !has_length && !http11) keep = false;

  std::string_view connection;
  if (keep) {
    if (!http11 && find("Connection") == nullptr) connection = "keep-alive";
  } else if (drain_refused && !m.body_too_large_at_header) {
    remove("Connection");
    connection = "close";
  } else if (!handler_closes) {
    remove("Connection");
    if (http11) connection = "close";
  }
  const Persistence persistence = keep ? Persistence::keep
                                  : (drain_refused || m.body_too_large_at_header)
                                      ? Persistence::close_body_too_large
                                      : Persistence::close;

  // For a failure report: what the decisions were made from.
  const std::string facts =
      std::string(head.method) + " HTTP/" + std::to_string(head.major) + "." +
      std::to_string(head.minor) + " framing=" + std::to_string(static_cast<int>(head.framing)) +
      " length=" + std::to_string(head.content_length) +
      " close=" + std::to_string(head.close_requested) +
      " keep-alive=" + std::to_string(head.keep_alive_requested) +
      " expect=" + std::string(head.expect) +
      " ambiguous=" + std::to_string(head.ambiguous_framing) + " status=" + std::to_string(status) +
      " has_length=" + std::to_string(has_length) + " drain_calls=" + std::to_string(body.calls) +
      " drain=" + std::to_string(static_cast<int>(body.last_result)) +
      " force_close=" + std::to_string(m.force_close_at_header) +
      " body_too_large=" + std::to_string(m.body_too_large_at_header) +
      " persistence=" + std::to_string(static_cast<int>(r.persistence())) + " expected " +
      std::to_string(static_cast<int>(persistence)) + " output: " + out.bytes().substr(0, 600);

  // The expected bytes; the Date the writer adds is taken from its output.
  std::string expected = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  expected += std::to_string(status) + " ";
  const std::string_view text = status_text(status);
  expected += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  expected += "\r\n";
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  for (const Field& f : fields) expected += std::string(f.name) + ": " + f.value + "\r\n";
  const std::string& sent = out.bytes();
  if (find("Date") == nullptr) {
    expected += "Date: ";
    if (sent.size() >= expected.size() + 29) {
      const std::string_view date = std::string_view(sent).substr(expected.size(), 29);
      FUZZ_CHECK_MSG(http_date(date), sent);
      expected += date;
    } else {
      expected += "Sun, 06 Nov 1994 08:49:37 GMT";
    }
    expected += "\r\n";
  }
  if (add_length) expected += "Content-Length: " + std::to_string(m.first_write) + "\r\n";
  if (!connection.empty()) expected += "Connection: " + std::string(connection) + "\r\n";
  if (chunked) expected += "Transfer-Encoding: chunked\r\n";
  expected += "\r\n";
  const std::size_t header_length = expected.size();
  if (!no_body && !chunked) expected += m.written;

  if (out.failed()) {
    // What went out before the failure is the start of the answer; the connection closes.
    FUZZ_CHECK_MSG(r.persistence() == Persistence::close, facts);
    if (chunked)
      FUZZ_CHECK_MSG(sent.empty() || sent.starts_with(expected.substr(0, header_length)), sent);
    else FUZZ_CHECK_MSG(expected.starts_with(sent), sent);
    return;
  }
  FUZZ_CHECK_MSG(r.persistence() == persistence, facts);
  if (!chunked) {
    FUZZ_CHECK_MSG(sent == expected, sent);
    return;
  }
  FUZZ_CHECK_MSG(sent.starts_with(expected), sent);
  // Chunks: "size CRLF data CRLF", never empty, then "0 CRLF CRLF".
  std::string decoded;
  std::size_t i = header_length;
  while (true) {
    const std::size_t crlf = sent.find("\r\n", i);
    FUZZ_CHECK(crlf != std::string::npos && crlf > i && crlf - i <= 16);
    std::size_t size = 0;
    for (std::size_t k = i; k < crlf; ++k) {
      FUZZ_CHECK(hex(sent[k]));
      size = size * 16 + hex_value(sent[k]);
    }
    i = crlf + 2;
    if (size == 0) break;
    FUZZ_CHECK(sent.size() - i >= size + 2);
    decoded.append(sent, i, size);
    i += size;
    FUZZ_CHECK(sent.compare(i, 2, "\r\n") == 0);
    i += 2;
  }
  FUZZ_CHECK(sent.compare(i, std::string::npos, "\r\n") == 0);
  FUZZ_CHECK(decoded == m.written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  check_response(in);
  return 0;
}
