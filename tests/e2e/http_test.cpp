// The real binary over loopback: whole answers byte for byte, refusals, framing,
// connection persistence, drain limits and pipelining.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "answers.h"
#include "harness.h"
#include "page.h"

namespace jotpane::test {
namespace {

// Drives one server process over TCP and compares what comes back, mostly as raw bytes with only
// the Date value masked. Four suites share the fixture: single scenarios, whole exchanges, fixed
// refusals and body-draining limits; the last three are tables of cases run by one test body each.
// The recurring method is to send a request, check the answer, then either send a second request
// on the same connection to prove it is still usable, or watch how the server closes it. Since the
// process is shared, a test must leave the server able to serve the next one.
constexpr std::size_t kHeadLimit = 1048576 + 4096;

// The static helpers reach server_ too, so it belongs to the class and not to one test object. The
// three parameterized suites derive from this class and use the same helpers.
class Http : public SharedServer<Http, testing::Test> {
 protected:
  static int port() { return server_->port; }
  static Client connect(Family family = Family::ipv4) { return Client::connect(port(), family); }

  // The server must still answer on a fresh connection.
  static void expect_alive() {
    // No page lives at /x, so 404 is the healthy answer here. It is a full trip through accepting,
    // parsing and replying, which the check for a running process alone would not show.
    Response r = exchange(port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(server_->process.running());
  }
};

// Frames the page as a single chunk: its size in hexadecimal, the data, then the zero-size chunk
// that ends the body. A page of 300 bytes would start with "12c". Whole answers are compared with
// this, so a server that split the page into two chunks would fail even though clients would
// decode the same text.
std::string page_chunked_body() {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", page_text().size());
  return std::string(size) + "\r\n" + std::string(page_text()) + "\r\n0\r\n\r\n";
}

// The Date in this text is already the masked form, so an answer must go through mask_date before
// it is compared with it.
const std::string kNotFound = answers::not_found();

TEST_F(Http, PageComesAsOneChunkAndTheConnectionStaysOpen) {
  Client c = connect();
  c.send_all("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Response r = c.read_response();
  EXPECT_EQ(mask_date(r.raw),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
                page_chunked_body());
  // The comparison above masks the date, so its format needs a check of its own.
  EXPECT_TRUE(is_imf_fixdate(*r.header("Date")));
  // An answer on the same connection proves that the first one was framed correctly and the
  // connection kept. The query must not change which page is served.
  c.send_all("GET /?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_response().body, page_text());
}

TEST_F(Http, AnswersOnIpv6Loopback) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  Client c = connect(Family::ipv6);
  c.send_all("GET /nothing HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
}

struct Exchange {
  const char* name;
  std::string request;
  std::string response;  // Date masked
  bool stays_open;
  // Set for HEAD, whose answer may announce a Content-Length with no body behind it. The reader
  // has to be told, or it would wait for bytes that never come.
  bool head_request = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it, a
// failure would show a dump of the object's bytes.
void PrintTo(const Exchange& e, std::ostream* out) { *out << e.name; }

class Answers : public Http, public testing::WithParamInterface<Exchange> {};

TEST_P(Answers, AreExactAndKeepOrCloseTheConnection) {
  const Exchange& e = GetParam();
  Client c = connect();
  c.send_all(e.request);
  Response r = c.read_response(30s, e.head_request);
  EXPECT_EQ(mask_date(r.raw), e.response);
  if (e.stays_open) {
    // This also catches leftovers: if part of the first request's body had stayed unread, it would
    // be taken for the start of this request and the answer would not be a plain 404.
    c.send_all("GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 404);
  } else {
    EXPECT_TRUE(c.is_closed_by_peer(30s)) << "connection left open";
    // Nothing may follow the one answer. In the case with "GET /last" behind a broken body, for
    // instance, a second answer would show up here.
    EXPECT_EQ(c.buffered(), "");
  }
}

// The redirect lengths are written out and can be checked by hand: the body is 36 bytes plus the
// target as escaped for HTML. "/" gives 37, "/?a=1&amp;b=2" has 13 characters and gives 49, and
// "/%5Cevil.example" has 16 and gives 52. The Location header carries the plain "&", only the body
// the escaped one. Each expected text holds the headers in the server's order, so reordering them
// there breaks these cases.
INSTANTIATE_TEST_SUITE_P(
    Http, Answers,
    testing::Values(
        Exchange{"not_found", "GET /favicon.ico HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound, true},
        Exchange{
            "head_page", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n\r\n",
            true, true},
        Exchange{"head_not_found", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n",
                 kNotFound.substr(0, kNotFound.size() - answers::kNotFoundBody.size()), true, true},
        Exchange{"redirect_keeps_query", "GET //?a=1&b=2 HTTP/1.1\r\nHost: a\r\n\r\n",
                 "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Location: /?a=1&b=2\r\nDate: <date>\r\nContent-Length: 49\r\n\r\n" +
                     answers::redirect_body("/?a=1&amp;b=2"),
                 true},
        Exchange{"redirect_dot_segments", "GET /a/../ HTTP/1.1\r\nHost: a\r\n\r\n",
                 "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Location: /\r\nDate: <date>\r\nContent-Length: 37\r\n\r\n" +
                     answers::redirect_body("/"),
                 true},
        Exchange{"redirect_backslash_stays_on_this_host",
                 "GET /./\\evil.example HTTP/1.1\r\nHost: a\r\n\r\n",
                 "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
                 "Location: /%5Cevil.example\r\nDate: <date>\r\nContent-Length: 52\r\n\r\n" +
                     answers::redirect_body("/%5Cevil.example"),
                 true},
        Exchange{"redirect_post", "POST /x// HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
                 "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x/\r\nDate: "
                 "<date>\r\nContent-Length: 0\r\n\r\n",
                 true},
        Exchange{"escaped_dots_are_not_dots", "GET /%2e%2e HTTP/1.1\r\nHost: a\r\n\r\n", kNotFound,
                 true},
        Exchange{"options_asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
        Exchange{"options_small_body",
                 "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" +
                     std::string(4096, 'o'),
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
        Exchange{"get_asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
                 "0\r\n\r\n",
                 false},
        Exchange{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
                 "0\r\n\r\n",
                 false},
        Exchange{"expectation_failed", "GET / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n",
                 "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: "
                 "<date>\r\nContent-Length: 0\r\n\r\n",
                 false},
        Exchange{"connect_authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", kNotFound, true},
        Exchange{"http10_keep_alive_with_length",
                 "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                 answers::not_found("HTTP/1.0", "keep-alive"), true},
        Exchange{"http10_without_keep_alive", "GET /x HTTP/1.0\r\n\r\n",
                 answers::not_found("HTTP/1.0"), false},
        Exchange{"http10_keep_alive_and_close",
                 "GET /x HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
                 answers::not_found("HTTP/1.0"), false},
        // HTTP/1.0 has no transfer codings: such a body's end cannot be trusted.
        Exchange{"http10_transfer_encoding_closes",
                 "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                 "\r\n0\r\n\r\n",
                 answers::not_found("HTTP/1.0"), false},
        Exchange{
            "http10_page_ends_with_close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n\r\n" +
                std::string(page_text()),
            false},
        Exchange{"close_requested", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
                 "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     page_chunked_body(),
                 false},
        Exchange{"small_body_drained",
                 "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                     page_chunked_body(),
                 true},
        Exchange{"chunked_body_drained",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n",
                 kNotFound, true},
        Exchange{"chunked_trailer_fields_ignored",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Empty:\r\nX-Tab:\tv\r\n\r\n",
                 kNotFound, true},
        // A trailer line that is no field line makes the body malformed: here a
        // client left out the empty line after the last chunk, and its next
        // request must not be taken for trailer lines (and go unanswered).
        Exchange{"chunked_body_without_its_empty_line_closes",
                 "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                 "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 answers::not_found("HTTP/1.1", "close"), false},
        // A trailer section without end, trailer lines for ever: read up to a
        // bound, then taken for a malformed body.
        Exchange{"chunked_trailer_section_without_end_closes",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                     [] {
                       // Each line is 25 bytes, so the loop stops after 41944 lines, at 1048600
                       // bytes. No empty line follows, so the server can answer only by giving up
                       // on the section.
                       std::string lines;
                       while (lines.size() < 1024 * 1024) lines += "X-Sum: 0123456789abcdef\r\n";
                       return lines;
                     }(),
                 answers::not_found("HTTP/1.1", "close"), false},
        Exchange{"chunked_trailer_folded_line_closes",
                 "PUT /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "0\r\nX-Sum: 1\r\n 2\r\n\r\n",
                 answers::not_found("HTTP/1.1", "close"), false},
        Exchange{"length_and_chunked_closes",
                 "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n",
                 answers::not_found("HTTP/1.1", "close"), false},
        Exchange{"expect_continue_gets_no_interim_answer",
                 "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
                 answers::not_found("HTTP/1.1", "close"), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string request;
  std::string status_and_body;  // "431 ...": the status text, which is also the body, unless `body`
  // Empty means that the body repeats the status text. Only the gzip_coding case sets it, because
  // there the two differ.
  std::string body;
};

class Refusals : public Http, public testing::WithParamInterface<Refused> {};

TEST_P(Refusals, GetTheirFixedReplyAndTheConnectionCloses) {
  const Refused& e = GetParam();
  Client c = connect();
  c.send_all(e.request);
  // Reading until the close makes this cover the whole connection: a missing close or a stray byte
  // after the reply fails too. No date is masked, so the reply must be the same on every run.
  EXPECT_EQ(printable(c.read_until_closed(30s)),
            printable(answers::refusal(e.status_and_body, e.body)));
}

INSTANTIATE_TEST_SUITE_P(
    Http, Refusals,
    testing::Values(
        Refused{"missing_host", "GET / HTTP/1.1\r\n\r\n",
                "400 Bad Request: missing required Host header", ""},
        Refused{"malformed_host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                "400 Bad Request: malformed Host header", ""},
        Refused{"invalid_name", "GET / HTTP/1.1\r\nHost: a\r\nBad\"Name: 1\r\n\r\n",
                "400 Bad Request: invalid header name", ""},
        Refused{"invalid_value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n"),
                "400 Bad Request: invalid header value", ""},
        Refused{"version_3", "GET / HTTP/3.0\r\nHost: a\r\n\r\n",
                "505 HTTP Version Not Supported: unsupported protocol version", ""},
        Refused{"gzip_coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                "501 Not Implemented", "Unsupported transfer encoding"},
        Refused{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request", ""},
        Refused{"bad_length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
                "400 Bad Request", ""},
        Refused{"no_version", "GET /\r\n\r\n", "400 Bad Request", ""},
        Refused{"lower_case_version", "GET / http/1.1\r\nHost: a\r\n\r\n", "400 Bad Request", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A head of `total` bytes: `start` (the request line and fields), then a filler field.
std::string head_of_length(std::size_t total,
                           const std::string& start = "GET / HTTP/1.1\r\nHost: a\r\n") {
  const std::string filler = "X-Fill: ";
  const std::string end = "\r\n\r\n";
  // The filler makes up whatever the fixed parts leave. The default start is 25 bytes, the field
  // name 8 and the end 4, so a total of 100 needs 63 letters. The total must be at least the sum
  // of the fixed parts: the subtraction is unsigned and would wrap to a huge count below it.
  return start + filler + std::string(total - start.size() - filler.size() - end.size(), 'f') + end;
}

std::string post_head_of_length(std::size_t total, std::size_t body_length) {
  // The digits of the body length are part of the start, so the filler shrinks to match them. For
  // a total of 4096 and a body of 1000 the start is 48 bytes and the filler 4036.
  return head_of_length(total, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                   std::to_string(body_length) + "\r\n");
}

// After refusing to read on, the server lingers briefly, half a second: a
// half-close at once, the full close later, but not seconds later.
void expect_brief_linger(Client& c) {
  const Client::CloseObservation seen = c.observe_close(30s);
  EXPECT_TRUE(seen.fin);
  // A reset in place of an orderly half-close could make the client's kernel throw away the answer
  // before it is read.
  EXPECT_FALSE(seen.fin_was_reset);
  // The bounds are wide around the half second because the client measures arrival times, which
  // shift on a busy machine. The lower one still tells a pause from an immediate close, the upper
  // one from a stuck connection.
  EXPECT_GE(seen.fin_to_reset, 300ms);
  EXPECT_LE(seen.fin_to_reset, 2500ms);
}

TEST_F(Http, HeadUpToTheLimitIsServedOneByteMoreIsRefused) {
  {
    Client c = connect();
    // The limit counts the whole head, with the request line and the empty line that ends it. At
    // 1052672 bytes it is still accepted.
    c.send_all(head_of_length(kHeadLimit));
    EXPECT_EQ(c.read_response(20s).status, 200);
  }
  Client c = connect();
  // The server may stop reading before all of this is sent, so a send that fails or is cut short
  // must not end the test.
  c.try_send_all(head_of_length(kHeadLimit + 1));
  // The connection is still lingering at this point, so the refusal is read without waiting for
  // the close, which the next step times.
  EXPECT_EQ(c.read_some(30s), answers::refusal("431 Request Header Fields Too Large"));
  expect_brief_linger(c);
  expect_alive();
}

TEST_F(Http, HeadTrickledByteByByteIsServed) {
  Client c = connect();
  // The 28 bytes go out in separate sends, so the server has to keep a partial head between reads
  // and notice its end even when the final CRLF pair arrives split.
  for (char byte : std::string("GET /t HTTP/1.1\r\nHost: a\r\n\r\n"))
    c.send_all(std::string(1, byte));
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
}

TEST_F(Http, ConnectionEndingInsideAHeadGetsNoReply) {
  Client c = connect();
  c.send_all("GET / HTTP/1.1\r\nHost: a\r\n");
  // Only the sending side is shut. The client can still receive, so the empty result below means
  // that the server chose to send nothing.
  c.shutdown_write();
  EXPECT_EQ(c.read_until_closed(30s), "");
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
  Client c = connect();
  std::string batch;
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    // The kinds rotate: the page, a missing path, then a POST with a body. The four bytes of
    // "body" must be consumed, or they would be read as the start of the next request and spoil
    // the answers after it.
    batch += (i % 3 == 0)   ? "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
             : (i % 3 == 1) ? "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"
                            : "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody";
  }
  c.send_all(batch);
  for (int i = 0; i < n; ++i) {
    Response r = c.read_response();
    // Expected statuses run 200, 404, 404 and repeat, so a lost or doubled answer shifts the
    // pattern and is noticed. The test stops at the first mismatch, since later answers would be
    // off as well.
    ASSERT_EQ(r.status, i % 3 == 0 ? 200 : 404) << "answer " << i;
  }
  // Still open: a further request is answered.
  c.send_all("GET /z HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 404);
}

// Draining an unread body: what is drained keeps the connection, what is over the
// limit closes it after a half-close and a pause.
struct DrainCase {
  const char* name;
  std::string head;
  std::string body;
  // True when the server is expected to read the body to its end and go on with the connection,
  // false when it should give up and close.
  bool kept;
};

std::string chunked_of(std::size_t data) {
  std::string out;
  // Splits the data into chunks of at most 64 KiB. For 262145 bytes that is four chunks headed
  // "10000" and a fifth headed "1". With no data only the final zero-size chunk remains.
  for (std::size_t left = data; left > 0;) {
    std::size_t n = left < 65536 ? left : 65536;
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'c') + "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

void PrintTo(const DrainCase& d, std::ostream* out) { *out << d.name; }

class DrainLimits : public Http, public testing::WithParamInterface<DrainCase> {};

TEST_P(DrainLimits, DecideWhetherTheConnectionStays) {
  const DrainCase& d = GetParam();
  Client c = connect();
  // Over the limit the server stops reading, so the full body may never be accepted. A plain
  // send_all could then fail before the answer is looked at.
  c.try_send_all(d.head + d.body, 20s);
  Response r = c.read_response(20s);
  EXPECT_EQ(r.status, 200);
  // The page is served with status 200 either way. Only this header tells the client in advance
  // whether the connection can be used again.
  EXPECT_EQ(r.header("Connection"), d.kept ? std::nullopt : std::optional<std::string>("close"));
  if (d.kept) {
    c.send_all("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 404);
  } else {
    expect_brief_linger(c);
  }
}

// The two framings have different edges at 262144 bytes, 256 KiB. A declared length must be below
// it, so 262143 is kept and 262144 closes. A chunked body may reach it, so 262144 is kept and
// 262145 closes. The chunked figures count data only, not the chunk headers.
INSTANTIATE_TEST_SUITE_P(
    Http, DrainLimits,
    testing::Values(DrainCase{"length_below_limit",
                              "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n",
                              std::string(262143, 'b'), true},
                    DrainCase{"length_at_limit",
                              "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n",
                              std::string(262144, 'b'), false},
                    DrainCase{"chunked_at_limit",
                              "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                              chunked_of(262144), true},
                    DrainCase{"chunked_over_limit",
                              "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                              chunked_of(262145), false},
                    // The head alone fills the first read, 4 KiB: the body is read after
                    // it, into room made for it.
                    DrainCase{"body_after_a_head_of_4_kib", post_head_of_length(4096, 1000),
                              std::string(1000, 'b'), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The CPU time the server has used, all its threads.
std::chrono::nanoseconds server_cpu_time(pid_t pid) {
  clockid_t clock;
  timespec used{};
  // The first call returns an error number and the second returns -1, so both are compared with
  // zero. The order matters: the clock id is set only if the first succeeds, and the short circuit
  // keeps it from being used otherwise.
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
    throw std::runtime_error("cannot read the server's CPU time");
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A body after a head that leaves only a byte of the first read's 4 KiB free
// is read in pieces as after a short head, not a byte per read: drained at
// about the same cost in the server's CPU time (a byte per read costs a
// thousand times more), and the connection kept.
TEST_F(Http, ABodyAfterAHeadOfAlmost4KiBIsReadInPieces) {
  // At 200000 bytes the body stays under the 262144 limit, so it is drained and not refused, yet
  // is large enough for the cost of tiny reads to stand out.
  const std::string body(200 * 1000, 'b');
  const auto cost = [&](std::size_t head_length) {
    Client c = connect();
    const auto before = server_cpu_time(server_->process.pid());
    // The second request travels right behind the body. Its answer can come only after the server
    // has read past the body, which gives the measurement a definite end.
    c.send_all(post_head_of_length(head_length, body.size()) + body +
               "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    const Response page = c.read_response();
    const Response next = c.read_response();
    // Taken after the second answer, so the draining is inside the measured span even if the page
    // was sent before it.
    const auto used = server_cpu_time(server_->process.pid()) - before;
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Connection"), std::nullopt);
    EXPECT_EQ(next.status, 404);
    return used;
  };
  const auto after_short_head = cost(100);
  const auto after_long_head = cost(4095);
  // The factor allows for noise, and the fixed 20 ms for a first measurement close to zero. If the
  // short head costs 1 ms, the bound is 40 ms, while a thousandfold cost would be about a second.
  EXPECT_LT(after_long_head, 20 * after_short_head + 20ms)
      << "after a short head: " << after_short_head.count() << " ns";
}

TEST_F(Http, BrokenChunkedBodyClosesAtOnce) {
  Client c = connect();
  // "zz" is not a hexadecimal chunk size, so there is no telling where the body ends or the next
  // request begins. The server still answers this request, but has to give up the connection.
  c.send_all("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  Response r = c.read_response();
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.is_closed_by_peer(30s));
}

TEST_F(Http, OptionsBodyOverItsLimitIsRefused) {
  Client c = connect();
  // One byte more than the options_small_body case, where 4096 bytes keep the connection. The
  // answer is still 200; what changes is the added "Connection: close" and the lingering close.
  c.try_send_all("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" +
                 std::string(4097, 'o'));
  EXPECT_EQ(mask_date(c.read_response().raw),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  expect_brief_linger(c);
}

TEST_F(Http, IdleConnectionsAreProbedAfterFifteenSeconds) {
  if (std::system("command -v ss > /dev/null 2>&1") != 0) GTEST_SKIP() << "ss is not installed";
  Client c = connect();
  c.send_all("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  // Once the answer has been read the connection is idle. While data was still unacknowledged, the
  // kernel would list a retransmission timer in place of the keepalive one.
  c.read_response();
  // The server's end of this connection, as the kernel's socket table shows it.
  const std::string command =
      "ss -tnoH state established '( sport = :" + std::to_string(port()) + " )'";
  std::string table;
  // Filtering on the source port picks the server's sockets, because the client's end of the same
  // connection has that port as its destination. If the command cannot be started, the table stays
  // empty and the match below fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) table += line;
    ::pclose(pipe);
  }
  std::smatch timer;
  ASSERT_TRUE(std::regex_search(table, timer, std::regex(R"(timer:\(keepalive,(\d+)sec)")))
      << table;
  // The timer counts down to the next probe, so a value below 15 is normal and only the upper
  // bound is checked.
  EXPECT_LE(std::stoi(timer[1]), 15);
}

TEST_F(Http, ClientsThatVanishCostOnlyTheirConnection) {
  for (int i = 0; i < 20; ++i) {
    Client c = connect();
    // Two requests are sent and no answer is read, so the server may be writing to a peer that is
    // already gone. Such a write fails, and on a socket it can raise SIGPIPE, which ends a process
    // that does not handle or suppress it.
    c.send_all("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Odd rounds abort and even rounds close normally, so both ways of leaving are covered ten
    // times each.
    if (i % 2) c.abort();
    else c.close();
  }
  expect_alive();
}

}  // namespace
}  // namespace jotpane::test
