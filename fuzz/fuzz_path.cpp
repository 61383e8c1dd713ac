// Path encoding and cleaning, the redirect texts, and the router that uses them.
//
// The input is a request path (any bytes). Checked:
//   - clean_path against a plain reference cleaner; cleaning twice changes
//     nothing; is_clean(p) exactly when cleaning leaves p as it is;
//   - encode_path leaves only bytes that may stand in a path, changes nothing
//     already encoded, decodes to what the input decodes to, and a cleaned
//     encoded path never starts with "//" or "/\" (another host to a browser);
//   - decodes_to agrees with a reference percent-decoder;
//   - location_value has no byte above 0x7F and redirect_body escapes every
//     markup character of its target and unescapes back to it;
//   - the router, given the path as a request target with GET, HEAD, POST and
//     CONNECT, either hands the page handler a clean encoded path or answers
//     307 with the cleaned path (and query) as Location, as the rules say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/path.h"
#include "http/persistence.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

using namespace jotpane::http;

namespace {

bool path_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Segments between slashes: empty ones and "." dropped, ".." takes the one
// before it; a trailing slash kept when there is anything left to end.
std::string reference_clean(std::string_view p) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view segment = p.substr(start, slash - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) out += "/" + std::string(segment);
  if (out.empty()) return "/";
  if (p.ends_with('/')) out += '/';
  return out;
}

// A Location value matches its target byte for byte, except that each byte
// above 0x7F stands as "%" and two lower-case hexadecimal digits.
bool location_matches(std::string_view location, std::string_view target) {
  std::size_t at = 0;
  for (unsigned char c : target) {
    char want[4] = {static_cast<char>(c), 0, 0, 0};
    if (c > 0x7f) std::snprintf(want, sizeof want, "%%%02x", c);
    const std::string_view expected(want, c > 0x7f ? 3 : 1);
    if (location.substr(at, expected.size()) != expected) return false;
    at += expected.size();
  }
  return at == location.size();
}

void check_redirect_body(std::string_view target) {
  const std::string body = redirect_body(target);
  constexpr std::string_view kStart = "<a href=\"";
  constexpr std::string_view kEnd = "\">Temporary Redirect</a>.\n\n";
  FUZZ_CHECK(body.starts_with(kStart) && body.ends_with(kEnd));
  const std::string_view inner =
      std::string_view(body).substr(kStart.size(), body.size() - kStart.size() - kEnd.size());
  FUZZ_CHECK(body.size() == 36 + inner.size());
  std::string back;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    FUZZ_CHECK(inner[i] != '<' && inner[i] != '>' && inner[i] != '"' && inner[i] != '\'');
    if (inner[i] != '&') {
      back += inner[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    bool known = false;
    for (auto [entity, c] : kEntities) {
      if (inner.substr(i).starts_with(entity)) {
        back += c;
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known);
  }
  FUZZ_CHECK(back == target);
}

// ---------------------------------------------------------------------------
// The router with one catch-all route, as the server sets it up.

struct Seen {
  bool called = false;
  std::string path;
} g_seen;

void page_like_handler(const Request& request, Response& response) {
  g_seen.called = true;
  g_seen.path = std::string(request.path);
  if (decodes_to(request.path, "/")) {
    response.set_header_static("Content-Type", "text/html; charset=utf-8");
    response.write("<!doctype html>page");
  } else {
    not_found(response);
  }
}

bool lists_continue(std::string_view value) {
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == 12) {
      std::string lower(item);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "100-continue") return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The data of a chunked body ("size CRLF data CRLF" ... "0 CRLF CRLF").
std::string dechunk(std::string_view s) {
  std::string data;
  while (true) {
    const std::size_t crlf = s.find("\r\n");
    FUZZ_CHECK(crlf != std::string_view::npos && crlf > 0);
    std::size_t size = 0;
    for (char c : s.substr(0, crlf)) {
      FUZZ_CHECK(hex_digit(c) >= 0);
      size = size * 16 + static_cast<std::size_t>(hex_digit(c));
    }
    s.remove_prefix(crlf + 2);
    if (size == 0) break;
    FUZZ_CHECK(s.size() >= size + 2 && s.substr(size, 2) == "\r\n");
    data.append(s.substr(0, size));
    s.remove_prefix(size + 2);
  }
  FUZZ_CHECK(s == "\r\n");
  return data;
}

class Collect final : public Output {
 public:
  bool send(const iovec* parts, int count) override {
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return true;
  }
  std::string bytes;
};

// "OPTIONS *" with a body: read up to its limit, else refused with a close.
void check_options_body(const Router& router) {
  const std::string request = "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 9000\r\n\r\n";
  HeadParser parser;
  FUZZ_CHECK(parser.parse(request) == HeadParser::Status::complete);
  const RequestHead head = parser.head(request);
  const BodyUse use = router.body_use(head);
  const std::optional<BodyLimits> limits = body_to_read(use, request_facts(head));
  FUZZ_CHECK(use.kind == BodyUse::Kind::read && limits && limits->max_length == kOptionsBodyLimit &&
             limits->max_chunked == kOptionsBodyLimit);
  for (Drain result : {Drain::done, Drain::too_large, Drain::failed}) {
    Collect out;
    // As the connection leaves it once reading has ended so.
    RequestFate fate{request_facts(head), result};
    fate.request.body_unread = result == Drain::too_large;
    Response response(head, out, fate);
    router.serve(head, result, response);
    response.finish();
    FUZZ_CHECK(response.status() == 200);
    FUZZ_CHECK(out.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    FUZZ_CHECK(out.bytes.find("\r\nContent-Length: 0\r\n") != std::string::npos);
    FUZZ_CHECK(out.bytes.ends_with("\r\n\r\n"));
    const bool says_close = out.bytes.find("\r\nConnection: close\r\n") != std::string::npos;
    switch (result) {
      case Drain::done:
        FUZZ_CHECK(response.persistence() == Persistence::keep && !says_close);
        break;
      case Drain::too_large:
        FUZZ_CHECK(response.persistence() == Persistence::close_body_too_large && says_close);
        break;
      case Drain::failed:
        FUZZ_CHECK(response.persistence() == Persistence::close && says_close);
        break;
      case Drain::waiting: break;
    }
  }
}

void check_routing(const Router& router, std::string_view method, std::string_view target,
                   std::string_view expect = {}) {
  // A line feed would end the request line early and make a head of its own.
  if (target.find('\n') != std::string_view::npos) return;
  std::string request =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n";
  if (!expect.empty()) request += "Expect: " + std::string(expect) + "\r\n";
  request += "\r\n";
  HeadParser parser;
  if (parser.parse(request) != HeadParser::Status::complete) return;
  const RequestHead head = parser.head(request);
  Collect out;
  const RequestFate fate{request_facts(head), Drain::done};
  Response response(head, out, fate);
  g_seen = Seen{};
  router.serve(head, Drain::done, response);
  const std::string location(response.header("Location"));
  response.finish();
  const std::string& sent = out.bytes;

  if (!expect.empty() && !lists_continue(expect)) {
    // An expectation that cannot be met: 417, the connection closes, nothing routed.
    FUZZ_CHECK(!g_seen.called);
    FUZZ_CHECK(response.status() == 417);
    FUZZ_CHECK(response.persistence() != Persistence::keep);
    FUZZ_CHECK(sent.find("\r\nConnection: close\r\n") != std::string::npos);
    return;
  }
  if (head.form == TargetForm::asterisk) {
    FUZZ_CHECK(!g_seen.called);
    FUZZ_CHECK(response.status() == (method == "OPTIONS" ? 200 : 400));
    return;
  }
  if (method == "CONNECT") {
    // Taken as sent: no cleaning, no redirect.
    FUZZ_CHECK(location.empty());
    FUZZ_CHECK(g_seen.called == head.path.starts_with('/'));
    if (g_seen.called) FUZZ_CHECK(g_seen.path == head.path);
    else FUZZ_CHECK(response.status() == 404);
    return;
  }
  const std::string encoded = encode_path(head.path);
  if (is_clean(encoded)) {
    FUZZ_CHECK(g_seen.called);
    FUZZ_CHECK(g_seen.path == encoded);
    FUZZ_CHECK(location.empty());
    FUZZ_CHECK(response.status() == (percent_decode(encoded) == "/" ? 200 : 404));
    return;
  }
  FUZZ_CHECK(!g_seen.called);
  FUZZ_CHECK(response.status() == 307);
  std::string redirect_target = clean_path(encoded);
  if (!head.query.empty()) redirect_target += "?" + std::string(head.query);
  FUZZ_CHECK_MSG(location_matches(location, redirect_target), location);
  FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//") &&
             !location.starts_with("/\\"));
  for (unsigned char c : location) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  FUZZ_CHECK(sent.find("\r\nLocation: " + location + "\r\n") != std::string::npos);
  const std::size_t end = sent.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  std::string body_sent = sent.substr(end + 4);
  const std::string expected_body = method == "GET" ? redirect_body(redirect_target) : "";
  if (sent.substr(0, end + 2).find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // A link body longer than the response buffer goes out in chunks.
    FUZZ_CHECK(expected_body.size() > Response::kBufferSize);
    body_sent = dechunk(body_sent);
  } else if (!expected_body.empty()) {
    FUZZ_CHECK(sent.find("\r\nContent-Length: " + std::to_string(expected_body.size()) + "\r\n") <
               end);
  }
  FUZZ_CHECK(body_sent == expected_body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view p(reinterpret_cast<const char*>(data), size);

  // Cleaning.
  const std::string cleaned = clean_path(p);
  FUZZ_CHECK_MSG(cleaned == reference_clean(p), p);
  FUZZ_CHECK(clean_path(cleaned) == cleaned);
  FUZZ_CHECK(is_clean(cleaned));
  FUZZ_CHECK(is_clean(p) == (cleaned == p));
  FUZZ_CHECK(cleaned.starts_with('/') && cleaned.find("//") == std::string::npos);

  // Encoding.
  const std::string encoded = encode_path(p);
  FUZZ_CHECK(std::all_of(encoded.begin(), encoded.end(), [](char c) { return path_byte(c); }));
  FUZZ_CHECK(!needs_encoding(encoded));
  FUZZ_CHECK(needs_encoding(p) == (encoded != p));
  FUZZ_CHECK(encode_path(encoded) == encoded);
  const std::string decoded = percent_decode(p);
  FUZZ_CHECK(percent_decode(encoded) == decoded);
  const std::string clean_encoded = clean_path(encoded);
  FUZZ_CHECK(!clean_encoded.starts_with("//") && !clean_encoded.starts_with("/\\"));
  FUZZ_CHECK(!needs_encoding(clean_encoded));

  // Decoding.
  FUZZ_CHECK(decodes_to(p, decoded));
  FUZZ_CHECK(decodes_to(encoded, decoded));
  FUZZ_CHECK(decodes_to(p, p) == (decoded == p));
  FUZZ_CHECK(decodes_to(p, "/") == (decoded == "/"));
  if (!decoded.empty()) {
    FUZZ_CHECK(!decodes_to(p, std::string_view(decoded).substr(0, decoded.size() - 1)));
    std::string changed = decoded;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    FUZZ_CHECK(!decodes_to(p, changed));
    FUZZ_CHECK(!decodes_to(p, decoded + "x"));
  }

  // Redirect texts.
  const std::string location = location_value(p);
  FUZZ_CHECK(location_matches(location, p));
  for (unsigned char c : location) FUZZ_CHECK(c <= 0x7f);
  check_redirect_body(p);

  // Routing.
  static const Router router = [] {
    Router r;
    r.handle("/", page_like_handler);
    return r;
  }();
  static const bool options_checked = (check_options_body(router), true);
  (void)options_checked;
  for (std::string_view method : {"GET", "HEAD", "POST", "CONNECT", "OPTIONS"})
    check_routing(router, method, p);
  check_routing(router, "GET", p, "100-continue");
  check_routing(router, "PUT", p, "something-else");
  return 0;
}
