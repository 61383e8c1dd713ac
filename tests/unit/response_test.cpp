/*
 * Checks the exact bytes a Response sends, how many sends it takes and whether the connection may
 * be kept, first with handlers written here and then with a Router in front of the page handler.
 * The helpers answer and route share one path: the request text is parsed into a head, a
 * RequestFate is settled from it, a Response is built on both and writes into a CapturedOutput,
 * and finish ends the answer before anything is read back. No body is read in these tests; how
 * reading it ended is passed in as a Drain value. Dates are masked so that whole answers can be
 * compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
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

// Stands in for the connection: it joins the parts of each send into one string and can act as a
// peer that has gone away.
struct CapturedOutput : Output {
  std::string bytes;
  // Counts calls, not parts, and includes the calls that fail.
  int sends = 0;
  bool gone = false;
  // Takes the parts in order, as a gathered write would. Once `gone` is set it reports failure and
  // stores nothing.
  bool send(const iovec* parts, int count) override {
    ++sends;
    if (gone) return false;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return true;
  }
};

// Parses a head from text, which must stay alive while the head is used.
RequestHead head_of(const std::string&& text) = delete;
// The deleted overload above makes a call with a temporary fail to compile, so the views cannot
// outlive their text by that route. The check is an EXPECT because the ASSERT macros cannot be
// used in a function that returns a value.
RequestHead head_of(const std::string& text) {
  HeadParser p;
  EXPECT_EQ(p.parse(text), HeadParser::Status::complete) << text;
  return p.head(text);
}

// Puts a fixed mark in place of the first Date value, leaving the field's place among the others
// visible. An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters, and it starts 6
// after the "D" of "Date: ".
std::string without_date(std::string s) {
  auto at = s.find("Date: ");
  if (at != std::string::npos) s.replace(at + 6, 29, "<date>");
  return s;
}

// What a test can see of an answer once it is finished: the bytes with the date masked, the number
// of sends and the fate of the connection.
struct Answer {
  std::string bytes;
  int sends;
  Persistence persistence;
};

// What the connection settled before the answer: the request's facts, its
// body left unread or not, and how reading it ended.
RequestFate fate_of(const RequestHead& head, Drain body, bool left_unread) {
  // The facts come from the head alone; whether body bytes were left is known only to the caller,
  // so it is set afterwards.
  RequestFate fate{request_facts(head), body};
  fate.request.body_unread = left_unread;
  return fate;
}

// Runs one handler on a Response of its own. The defaults describe a request whose body is done
// with and a peer that is still there. `request` must live through the call, since the head views
// it; a temporary argument does.
Answer answer(const std::string& request, const std::function<void(Response&)>& handler,
              Drain body = Drain::done, bool body_left_unread = false, bool peer_gone = false) {
  // The head, the output and the fate are declared before the Response, so they outlive it.
  RequestHead head = head_of(request);
  CapturedOutput out;
  out.gone = peer_gone;
  const RequestFate fate = fate_of(head, body, body_left_unread);
  Response w(head, out, fate);
  handler(w);
  // What the handler left in the buffer goes out here, so the bytes and the persistence are read
  // only after it.
  w.finish();
  return {without_date(out.bytes), out.sends, w.persistence()};
}

// A handler that writes the page with its content type, used where a body too large for a length
// is wanted.
void page(Response& w) {
  w.set_header_static("Content-Type", "text/html; charset=utf-8");
  w.write_static(page_text());
}

// A request, a handler, and the exact answer and persistence that must come of the two.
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
  // The bytes are compared whole, so a change in the order of fields or in chunk boundaries fails
  // too.
  const Framing& c = GetParam();
  Answer a = answer(c.request, c.handler);
  EXPECT_EQ(a.bytes, c.bytes);
  EXPECT_EQ(a.persistence, c.persistence);
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
// The page's head up to the point where the framing differs; what follows in each row is either
// chunked encoding or, for HEAD, just the empty line.
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: <date>\r\n";
// The not-found answer with its body cut from the end. The Content-Length stays, because a HEAD
// answer gives the length of the body it does not carry.
const std::string kHeadNotFound =
    answers::not_found().substr(0, answers::not_found().size() - answers::kNotFoundBody.size());

// A body of exactly kBufferSize, 2048 bytes, still gets a Content-Length; more than that is
// chunked. HTTP/1.0 has no chunks, so there a large body ends with the connection, even when
// keep-alive was asked for, whereas a small one with a length can keep it. A HEAD answer to a
// large write gives neither a length nor chunked encoding, yet keeps the connection, as no body
// follows.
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
                  // These 1500 bytes fit in the buffer of 2048 and leave room for 548 more.
                  w.write(std::string(1500, 'a'));
                  // The first 548 of these fill the buffer, which goes out as a chunk of 2048; the
                  // other 452 make up the last chunk when the answer is finished.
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
              // Set out of order on purpose: the answer lists them as Connection, Content-Type,
              // Location, X-B, all ahead of Date. The Connection field set by the handler also
              // decides the persistence, though the request did not ask to close.
              w.set_header_static("X-B", "2");
              w.set_header("Location", "/l");
              w.set_header_static("Content-Type", "t");
              w.set_header_static("Connection", "close");
            },
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: t\r\nLocation: /l\r\nX-B: 2\r\n"
            "Date: <date>\r\nContent-Length: 0\r\n\r\n",
            Persistence::close}),
    [](const auto& info) { return std::string(info.param.name); });

// Head, chunk and the closing empty chunk must reach the output together; separate sends could
// cost extra packets for one page.
TEST(Response, LargeWriteGoesOutInOneSend) { EXPECT_EQ(answer(kGet, page).sends, 1); }

// The field table is full at kMaxFields: a field of a new name is refused aloud, a field
// already there may still change, and every field set goes out.
TEST(Response, FieldBeyondTheTableIsRefusedNotDropped) {
  // Static, so that the handler lambda below can use the names without capturing them.
  static constexpr std::string_view kNames[] = {"X-1", "X-2", "X-3", "X-4", "X-5",
                                                "X-6", "X-7", "X-8", "X-9"};
  // One name more than the table holds. If kMaxFields changes, this stops the build until the list
  // is adjusted; otherwise the loop could run past the names.
  static_assert(std::size(kNames) == Response::kMaxFields + 1);
  const Answer a = answer(kGet, [](Response& w) {
    // Fills the table exactly, so the next new name is the first one with no room.
    for (int i = 0; i < Response::kMaxFields; ++i) w.set_header_static(kNames[i], "v");
    // Both setters are tried with the ninth name, and both must throw std::length_error. The
    // exceptions are caught here, so the handler goes on and the answer is still sent.
    EXPECT_THROW(w.set_header_static(kNames[Response::kMaxFields], "v"), std::length_error);
    EXPECT_THROW(w.set_header(kNames[Response::kMaxFields], "v"), std::length_error);
    // With the table full, a name that is present needs no new place, so its value changes from
    // "v" to "changed".
    w.set_header("X-1", "changed");
    // A refused field must leave no trace: asking for its value gives the empty string.
    EXPECT_EQ(w.header(kNames[Response::kMaxFields]), "");
  });
  // The eight fields go out with the changed value for X-1, which shows that the failed calls
  // harmed neither the table nor the answer.
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 200 OK\r\nX-1: changed\r\nX-2: v\r\nX-3: v\r\nX-4: v\r\nX-5: v\r\n"
            "X-6: v\r\nX-7: v\r\nX-8: v\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// The body's fate, settled before the answer, decides the Connection field.
struct BodyFateCase {
  const char* name;
  // How reading the body ended, as handed to the answer; nothing is actually read.
  Drain result;
  bool left_unread;        // body bytes still on the connection
  const char* connection;  // the Connection field expected, "" for none
  Persistence persistence;
};

// GoogleTest finds this by the argument's namespace and prints the case by its name; without it
// the parameter would be shown as raw bytes.
void PrintTo(const BodyFateCase& c, std::ostream* out) { *out << c.name; }

class BodyFate : public testing::TestWithParam<BodyFateCase> {};

// Request and handler are the same in each case, so any difference in the answer comes from the
// body's fate. The request would otherwise keep its connection, being HTTP/1.1 without a close.
TEST_P(BodyFate, DecidesTheConnectionField) {
  const BodyFateCase& c = GetParam();
  Answer a = answer("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", not_found,
                    c.result, c.left_unread);
  EXPECT_EQ(a.bytes, answers::not_found("HTTP/1.1", c.connection));
  EXPECT_EQ(a.persistence, c.persistence);
}

// Either sign of trouble is enough to close: a failed read with nothing marked as left, or a read
// that is done with bytes still waiting. A body that is too large closes with a persistence value
// of its own, so the caller can tell it from a plain close.
INSTANTIATE_TEST_SUITE_P(
    Response, BodyFate,
    testing::Values(BodyFateCase{"drained", Drain::done, false, "", Persistence::keep},
                    BodyFateCase{"too_large", Drain::too_large, true, "close",
                                 Persistence::close_body_too_large},
                    BodyFateCase{"broken", Drain::failed, false, "close", Persistence::close},
                    BodyFateCase{"left_unread", Drain::done, true, "close", Persistence::close}),
    [](const auto& info) { return std::string(info.param.name); });

// The client asked for keep-alive, so it is told outright that the connection closes, although
// closing is what HTTP/1.0 does by default.
TEST(Response, TooLargeBodyClosesHttp10KeepAliveWithAField) {
  Answer a = answer("POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 999999\r\n\r\n",
                    not_found, Drain::too_large, true);
  // The 19 bytes are "404 page not found" and its line feed. The empty line in the searched text
  // makes Connection the last field of the head.
  EXPECT_NE(a.bytes.find("Content-Length: 19\r\nConnection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(a.persistence, Persistence::close_body_too_large);
}

// A connection that closes whatever the answer never waits for the body: the
// answer goes out at once, closing the connection.
TEST(Response, UnreadBodyIsLeftAloneWhenTheConnectionCloses) {
  Router router;
  // The page must be registered as in the real paths above, since body_use is asked about this
  // very target.
  router.handle("/", page_handler);
  // The loop variable is a std::string, not a pointer, because head_of takes only a named string
  // that outlives the head. The rows close for different reasons: an asked-for close, an
  // expectation of 100-continue, and a length beside chunked.
  for (const std::string request : {
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       }) {
    // The decision needs both what the router would do with the body and what the request says
    // about its connection; here the latter must rule reading out.
    EXPECT_FALSE(body_to_read(router.body_use(head_of(request)), request_facts(head_of(request))))
        << request;
    // Passing true for the unread body matches the decision just checked: nothing was read, so the
    // five bytes are still on the connection.
    Answer a = answer(
        request, [](Response& w) { w.write_static(page_text()); }, Drain::done, true);
    EXPECT_EQ(a.persistence, Persistence::close) << request;
    EXPECT_NE(a.bytes.find("Connection: close\r\nTransfer-Encoding: chunked\r\n"),
              std::string::npos)
        << request;
  }
}

// The request alone would keep the connection, and only the failing send changes that. After a
// failed send there is no telling what the peer received, so nothing more may follow on it.
TEST(Response, PeerGoneEndsTheConnection) {
  EXPECT_EQ(answer(kGet, page, Drain::done, false, true).persistence, Persistence::close);
}

// The router's own answers and path cleaning, with the page handler behind it.
// `body`: how reading the body ended, when the answer reads it; `left_unread`
// whether body bytes remain on the connection.
Answer route(const std::string& request, Drain body = Drain::done, bool left_unread = false) {
  // Each call has a router of its own with the page at "/", so cases cannot affect one another.
  Router router;
  router.handle("/", page_handler);
  RequestHead head = head_of(request);
  CapturedOutput out;
  const RequestFate fate = fate_of(head, body, left_unread);
  Response w(head, out, fate);
  // The router is told how the body ended as well, besides the fate the Response already has; both
  // come from the same argument so that they agree.
  router.serve(head, body, w);
  w.finish();
  std::string bytes = without_date(out.bytes);
  // Replaces the page's text by a short mark, which keeps failure output readable. A chunk size in
  // front of it stays, and an answer without the page is left as it is.
  if (auto at = bytes.find(page_text()); at != std::string::npos)
    bytes.replace(at, page_text().size(), "<page>");
  return {bytes, out.sends, w.persistence()};
}

// Covers answers for which the page handler is not wanted, with CONNECT to a path as the contrast
// that does reach it.
TEST(Router, AnswersByItself) {
  struct Case {
    const char* request;
    const char* response;
    Persistence persistence;
  };
  // An unknown Expect gives 417 and closes. "*" is good for OPTIONS only; other methods get 400,
  // and the HTTP/2 preface is answered that way as HTTP/1.1. CONNECT to an authority has an empty
  // path and finds nothing, while CONNECT to "/" gets the page.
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
    // Only the beginning is compared, so a row may stop at the end of the head, as the one for
    // CONNECT to "/" does before its chunks.
    EXPECT_TRUE(a.bytes.starts_with(c.response)) << c.request << "\n" << a.bytes;
    EXPECT_EQ(a.persistence, c.persistence) << c.request;
  }
}

// OPTIONS * is the answer that reads its body, so it is the one that needs a bound on how much.
TEST(Router, OptionsReadsAtMostItsLimit) {
  const std::string request = "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n";
  const BodyUse use = Router().body_use(head_of(request));
  EXPECT_EQ(use.kind, BodyUse::Kind::read);
  // The bound holds for a body with a length and for a chunked one, whose size is not known
  // beforehand.
  EXPECT_EQ(use.limits.max_length, kOptionsBodyLimit);
  EXPECT_EQ(use.limits.max_chunked, kOptionsBodyLimit);
  // Plays the case where the limit was passed: reading ended as too large, with bytes still on the
  // connection.
  Answer a = route(request, Drain::too_large, true);
  // Going over the limit does not change the status: the answer is still 200, but it says close.
  EXPECT_EQ(a.bytes,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(a.persistence, Persistence::close_body_too_large);
}

// What each answer does with a body, known from the head before any of it is
// read: an answer that leaves the body must close the connection, or the body
// would be taken for the next request.
TEST(Router, SaysFromTheHeadWhatItsAnswerDoesWithTheBody) {
  struct Case {
    const char* request;
    BodyUse::Kind kind;
  };
  for (const Case& c : {
           Case{"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", BodyUse::Kind::drop},
           Case{"PUT /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n", BodyUse::Kind::drop},
           Case{"OPTIONS / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", BodyUse::Kind::drop},
           Case{"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", BodyUse::Kind::read},
           Case{"POST / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\nContent-Length: 5\r\n\r\n",
                BodyUse::Kind::leave},
           // The expectation is answered before the "*" target.
           Case{"OPTIONS * HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 5\r\n\r\n",
                BodyUse::Kind::leave},
           Case{"POST * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", BodyUse::Kind::leave},
           Case{"POST * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                BodyUse::Kind::leave},
       }) {
    // A named copy, since head_of refuses temporaries and the head views this text.
    const std::string request = c.request;
    EXPECT_EQ(Router().body_use(head_of(request)).kind, c.kind) << request;
    // Only these cases are sent through the router, with body bytes left on the connection. The
    // check is "not keep" rather than one value, because more than one persistence value closes.
    if (c.kind == BodyUse::Kind::leave) {
      EXPECT_NE(route(request, Drain::done, true).persistence, Persistence::keep) << request;
    }
  }
}

// A path that is not in its clean form is answered with a 307 to the clean one, which has the
// client repeat the same method there.
TEST(Router, CleansPathsWithARedirect) {
  struct Case {
    const char* request;
    const char* response;
  };
  // The query survives cleaning, and "&" becomes "&amp;" in the link but not in Location. The body
  // is 36 bytes around the link: 49 for the 13 of "/?a=1&amp;b=2", 37 for "/". HEAD gets no body
  // and no length, POST a length of 0. The backslash goes out as %5C because browsers read a
  // leading "/\" like "//", which would name another host.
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
    // A prefix is enough here, which lets the last row stop after its head: the Content-Length of
    // 37 already fixes the size of the body.
    EXPECT_TRUE(a.bytes.starts_with(c.response)) << c.request << "\n" << a.bytes;
  }
}

// "/" matches the root alone and not everything below it; a query or an absolute URL does not
// matter, since the path is what counts.
TEST(Router, OnlyTheRootGetsThePage) {
  for (const char* target : {"/", "/?x=1", "http://h/"}) {
    Answer a = route(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << target;
    EXPECT_NE(a.bytes.find("<page>"), std::string::npos) << target;
  }
  // The escaped forms are not decoded before matching: "/%2e%2e" is neither cleaned to "/" nor
  // redirected, but simply not found. "/\x" is already clean, so it gets 404 as well, not a
  // redirect.
  for (const char* target : {"/index.html", "/favicon.ico", "/%2e%2e", "/%2F", "/\\x"}) {
    Answer a = route(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 404 Not Found\r\n")) << target;
  }
}

}  // namespace
}  // namespace jotpane::http
