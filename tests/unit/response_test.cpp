#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "answers.h"
#include "builders.h"

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "page.h"
#include "page_handler.h"

namespace jotpane::http {
namespace {

struct CapturedOutput : Output {
  std::string bytes;
  int sends = 0;
  bool gone = false;
  bool send(const iovec* parts, int count) override {
    ++sends;
    if (gone) return false;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return true;
  }
};

struct FakeBody : RequestBody {
  bool unread = false;
  Drain result = Drain::done;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  bool pending() const override { return unread; }
  Drain drain(std::uint64_t max_length, std::uint64_t max_chunked) override {
    calls.emplace_back(max_length, max_chunked);
    unread = false;
    return result;
  }
};

// Parses a head from text, which must stay alive while the head is used.
RequestHead head_of(const std::string&& text) = delete;
RequestHead head_of(const std::string& text) {
  HeadParser p;
  EXPECT_EQ(p.parse(text), HeadParser::Status::complete) << text;
  return p.head(text);
}

std::string without_date(std::string s) {
  auto at = s.find("Date: ");
  if (at != std::string::npos) s.replace(at + 6, 29, "<date>");
  return s;
}

struct Answer {
  std::string bytes;
  int sends;
  Persistence persistence;
};

Answer answer(const std::string& request, const std::function<void(Response&)>& handler,
              FakeBody* body = nullptr, bool peer_gone = false) {
  RequestHead head = head_of(request);
  CapturedOutput out;
  out.gone = peer_gone;
  FakeBody no_body;
  Response w(head, out, body != nullptr ? *body : no_body);
  handler(w);
  w.finish();
  return {without_date(out.bytes), out.sends, w.persistence()};
}

void page(Response& w) {
  w.set_header_static("Content-Type", "text/html; charset=utf-8");
  w.write_static(page_text());
}

struct Framing {
  const char* name;
  std::string request;
  std::function<void(Response&)> handler;
  std::string bytes;  // the whole answer, Date masked
  Persistence persistence;
};

class Framings : public testing::TestWithParam<Framing> {};

// Each answer leaves in one send, its framing chosen by what the handler wrote.
TEST_P(Framings, AreExactAndDecideTheConnection) {
  const Framing& c = GetParam();
  Answer a = answer(c.request, c.handler);
  EXPECT_EQ(a.bytes, c.bytes);
  EXPECT_EQ(a.persistence, c.persistence);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n";
const std::string kHeadNotFound =
    answers::not_found().substr(0, answers::not_found().size() - answers::kNotFoundBody.size());

INSTANTIATE_TEST_SUITE_P(
    Response, Framings,
    testing::Values(
        Framing{"small_body_gets_a_length", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", not_found,
                answers::not_found(), Persistence::keep},
        Framing{"large_write_is_one_chunk", kGet, page,
                kPageHead + "Transfer-Encoding: chunked\r\n\r\n" + builders::chunk(page_text()) +
                    "0\r\n\r\n",
                Persistence::keep},
        Framing{"full_buffer_still_gets_a_length", kGet,
                [](Response& w) { w.write(std::string(Response::kBufferSize, 'a')); },
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" +
                    std::string(Response::kBufferSize, 'a'),
                Persistence::keep},
        Framing{"overflow_sends_the_full_buffer_as_a_chunk", kGet,
                [](Response& w) {
                  w.write(std::string(1500, 'a'));
                  w.write(std::string(1000, 'b'));
                },
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    builders::chunk(std::string(1500, 'a') + std::string(548, 'b')) +
                    builders::chunk(std::string(452, 'b')) + "0\r\n\r\n",
                Persistence::keep},
        Framing{"http10_body_ends_with_the_connection",
                "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                [](Response& w) { w.write_static(page_text()); },
                "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + std::string(page_text()),
                Persistence::close},
        Framing{"http10_keep_alive_with_a_length",
                "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", not_found,
                answers::not_found("HTTP/1.0", "keep-alive"), Persistence::keep},
        Framing{"http10_closes_by_default", "GET /x HTTP/1.0\r\n\r\n", not_found,
                answers::not_found("HTTP/1.0"), Persistence::close},
        Framing{"head_keeps_the_length", "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", not_found,
                kHeadNotFound, Persistence::keep},
        Framing{"head_of_a_large_write_has_no_length", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", page,
                kPageHead + "\r\n", Persistence::keep},
        Framing{"head_with_nothing_written", "HEAD /y HTTP/1.1\r\nHost: a\r\n\r\n",
                [](Response&) {}, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", Persistence::keep},
        Framing{"close_requested_comes_between_date_and_chunking",
                "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                [](Response& w) { w.write_static(page_text()); },
                "HTTP/1.1 200 OK\r\nDate: <date>\r\nConnection: close\r\nTransfer-Encoding: "
                "chunked\r\n\r\n" +
                    builders::chunk(page_text()) + "0\r\n\r\n",
                Persistence::close},
        Framing{
            "handler_fields_sorted_by_name", kGet,
            [](Response& w) {
              w.set_header_static("X-B", "2");
              w.set_header("Location", "/l");
              w.set_header_static("Content-Type", "t");
              w.set_header_static("Connection", "close");
            },
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: t\r\nLocation: /l\r\nX-B: 2\r\n"
            "Date: <date>\r\nContent-Length: 0\r\n\r\n",
            Persistence::close}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Response, LargeWriteGoesOutInOneSend) { EXPECT_EQ(answer(kGet, page).sends, 1); }

// The field table is full at kMaxFields: a field of a new name is refused aloud, a field
// already there may still change, and every field set goes out.
TEST(Response, FieldBeyondTheTableIsRefusedNotDropped) {
  static constexpr std::string_view kNames[] = {"X-1", "X-2", "X-3", "X-4", "X-5",
                                                "X-6", "X-7", "X-8", "X-9"};
  static_assert(std::size(kNames) == Response::kMaxFields + 1);
  const Answer a = answer(kGet, [](Response& w) {
    for (int i = 0; i < Response::kMaxFields; ++i) w.set_header_static(kNames[i], "v");
    EXPECT_THROW(w.set_header_static(kNames[Response::kMaxFields], "v"), std::length_error);
    EXPECT_THROW(w.set_header(kNames[Response::kMaxFields], "v"), std::length_error);
    w.set_header("X-1", "changed");
    EXPECT_EQ(w.header(kNames[Response::kMaxFields]), "");
  });
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 200 OK\r\nX-1: changed\r\nX-2: v\r\nX-3: v\r\nX-4: v\r\nX-5: v\r\n"
            "X-6: v\r\nX-7: v\r\nX-8: v\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

struct DrainCase {
  const char* name;
  Drain result;
  const char* connection;  // the Connection field expected, "" for none
  Persistence persistence;
};

class UnreadBody : public testing::TestWithParam<DrainCase> {};

TEST_P(UnreadBody, IsDrainedBeforeTheAnswerOrRefused) {
  const DrainCase& c = GetParam();
  FakeBody body;
  body.unread = true;
  body.result = c.result;
  Answer a = answer("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", not_found, &body);
  ASSERT_EQ(body.calls.size(), 1u);
  EXPECT_EQ(body.calls[0].first, Response::kDrainLimit - 1);
  EXPECT_EQ(body.calls[0].second, Response::kDrainLimit);
  EXPECT_EQ(a.bytes, answers::not_found("HTTP/1.1", c.connection));
  EXPECT_EQ(a.persistence, c.persistence);
}

INSTANTIATE_TEST_SUITE_P(Response, UnreadBody,
                         testing::Values(DrainCase{"drained", Drain::done, "", Persistence::keep},
                                         DrainCase{"too_large", Drain::too_large, "close",
                                                   Persistence::close_body_too_large},
                                         DrainCase{"broken", Drain::failed, "close",
                                                   Persistence::close}),
                         [](const auto& info) { return std::string(info.param.name); });

// A body still on its way: the first attempt to drop it finds nothing more
// has arrived; once the connection has read on, it is dropped whole.
struct ArrivingBody : RequestBody {
  int calls = 0;
  bool waits = false;
  bool pending() const override { return calls < 2; }
  Drain drain(std::uint64_t, std::uint64_t) override {
    waits = ++calls == 1;
    return waits ? Drain::waiting : Drain::done;
  }
  bool waiting() const override { return waits; }
};

TEST(Response, NeedingBodyBytesNotYetArrivedSendsNothingThenAnswersAfresh) {
  Router router;
  router.handle("/", page_handler);
  for (const std::string request : {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n",
                                    "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n",
                                    "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n"}) {
    const RequestHead head = head_of(request);
    ArrivingBody body;
    CapturedOutput out;
    {
      Response first(head, out, body);
      router.serve(head, body, first);
      first.finish();
      EXPECT_TRUE(first.abandoned()) << request;
      EXPECT_EQ(out.bytes, "") << request;
    }
    body.waits = false;  // as the connection does once more bytes have arrived
    Response again(head, out, body);
    router.serve(head, body, again);
    again.finish();
    EXPECT_FALSE(again.abandoned());
    EXPECT_EQ(body.calls, 2) << request;
    EXPECT_TRUE(out.bytes.starts_with("HTTP/1.1 ")) << out.bytes;
    EXPECT_EQ(out.bytes.find("Connection:"), std::string::npos) << out.bytes;
    EXPECT_EQ(again.persistence(), Persistence::keep) << request;
  }
}

TEST(Response, TooLargeBodyClosesHttp10KeepAliveWithAField) {
  FakeBody body;
  body.unread = true;
  body.result = Drain::too_large;
  Answer a = answer(
      "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 999999\r\n\r\n",
      [](Response& w) { not_found(w); }, &body);
  EXPECT_NE(a.bytes.find("Content-Length: 19\r\nConnection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(a.persistence, Persistence::close_body_too_large);
}

TEST(Response, UnreadBodyIsLeftAloneWhenTheConnectionCloses) {
  for (const std::string request : {
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       }) {
    FakeBody body;
    body.unread = true;
    Answer a = answer(
        request, [](Response& w) { w.write_static(page_text()); }, &body);
    EXPECT_TRUE(body.calls.empty()) << request;
    EXPECT_EQ(a.persistence, Persistence::close) << request;
    EXPECT_NE(a.bytes.find("Connection: close\r\nTransfer-Encoding: chunked\r\n"),
              std::string::npos)
        << request;
  }
}

TEST(Response, PeerGoneEndsTheConnection) {
  EXPECT_EQ(answer(kGet, page, nullptr, true).persistence, Persistence::close);
}

// The router's own answers and path cleaning, with the page handler behind it.
Answer route(const std::string& request, FakeBody body = {}) {
  Router router;
  router.handle("/", page_handler);
  RequestHead head = head_of(request);
  CapturedOutput out;
  Response w(head, out, body);
  router.serve(head, body, w);
  w.finish();
  std::string bytes = without_date(out.bytes);
  if (auto at = bytes.find(page_text()); at != std::string::npos)
    bytes.replace(at, page_text().size(), "<page>");
  return {bytes, out.sends, w.persistence()};
}

TEST(Router, AnswersByItself) {
  struct Case {
    const char* request;
    const char* response;
    Persistence persistence;
  };
  for (const Case& c : {
           Case{"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
                "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: "
                "<date>\r\nContent-Length: 0\r\n\r\n",
                Persistence::close},
           Case{"HEAD / HTTP/1.0\r\nExpect: x\r\n\r\n",
                "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n\r\n",
                Persistence::close},
           Case{"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", Persistence::keep},
           Case{"OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: "
                "keep-alive\r\n\r\n",
                Persistence::keep},
           Case{"GET * HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
                "0\r\n\r\n",
                Persistence::close},
           Case{"GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
                Persistence::close},
           Case{"PRI * HTTP/2.0\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: "
                "0\r\n\r\n",
                Persistence::close},
           Case{"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
                "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nX-Content-Type-Options: "
                "nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
                Persistence::keep},
           Case{"CONNECT / HTTP/1.1\r\n\r\n",
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: "
                "<date>\r\nTransfer-Encoding: "
                "chunked\r\n\r\n",
                Persistence::keep},
       }) {
    Answer a = route(c.request);
    EXPECT_TRUE(a.bytes.starts_with(c.response)) << c.request << "\n" << a.bytes;
    EXPECT_EQ(a.persistence, c.persistence) << c.request;
  }
}

TEST(Router, OptionsReadsAtMostItsLimit) {
  FakeBody body;
  body.unread = true;
  body.result = Drain::too_large;
  Answer a = route("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", body);
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(a.persistence, Persistence::close_body_too_large);
}

TEST(Router, CleansPathsWithARedirect) {
  struct Case {
    const char* request;
    const char* response;
  };
  for (const Case& c : {
           Case{"GET //?a=1&b=2 HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; "
                "charset=utf-8\r\nLocation: "
                "/?a=1&b=2\r\nDate: <date>\r\nContent-Length: 49\r\n\r\n<a "
                "href=\"/?a=1&amp;b=2\">Temporary "
                "Redirect</a>.\n\n"},
           Case{"HEAD /a/../ HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; "
                "charset=utf-8\r\nLocation: "
                "/\r\nDate: <date>\r\n\r\n"},
           Case{"POST // HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 307 Temporary Redirect\r\nLocation: /\r\nDate: <date>\r\nContent-Length: "
                "0\r\n\r\n"},
           Case{"GET /./\\evil.example HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; "
                "charset=utf-8\r\nLocation: "
                "/%5Cevil.example\r\nDate: <date>\r\nContent-Length: 52\r\n\r\n<a "
                "href=\"/%5Cevil.example\">"
                "Temporary Redirect</a>.\n\n"},
           Case{"GET http://h HTTP/1.1\r\nHost: a\r\n\r\n",
                "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; "
                "charset=utf-8\r\nLocation: "
                "/\r\nDate: <date>\r\nContent-Length: 37\r\n\r\n"},
       }) {
    Answer a = route(c.request);
    EXPECT_TRUE(a.bytes.starts_with(c.response)) << c.request << "\n" << a.bytes;
  }
}

TEST(Router, OnlyTheRootGetsThePage) {
  for (const char* target : {"/", "/?x=1", "http://h/"}) {
    Answer a = route(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << target;
    EXPECT_NE(a.bytes.find("<page>"), std::string::npos) << target;
  }
  for (const char* target : {"/index.html", "/favicon.ico", "/%2e%2e", "/%2F", "/\\x"}) {
    Answer a = route(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 404 Not Found\r\n")) << target;
  }
}

}  // namespace
}  // namespace jotpane::http
