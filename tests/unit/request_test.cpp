/*
 * Feeds request text to HeadParser and checks whether it completes, refuses or waits for more, and
 * what the resulting head says. Most cases are rows of tables that go through the helper parse,
 * which runs a fresh parser once over the whole text and returns the outcome together with the
 * bytes the head points into. One table pairs a head with its refusal, one checks how the target
 * is split, and one checks the framing and connection facts. The tests at the end drive a parser
 * by hand, to cover input that arrives in pieces and reuse after reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "http/request.h"

namespace jotpane::http {
namespace {

using namespace std::string_literals;

// The outcome of one parse, able to be returned and moved while the views in its head stay valid.
struct Parsed {
  HeadParser::Status status;
  Refusal refusal;
  RequestHead head;  // views into `bytes`
  // The parser's head_length(), which leaves out bytes after the empty line that ends the head.
  std::size_t length;
  // Held through a pointer because a short std::string may keep its characters inside the object
  // itself: moving such a string would leave the views in `head` dangling, while moving the
  // pointer does not touch them.
  std::unique_ptr<std::string> bytes;
};

// Puts the text on the heap first and parses it there, so the head is made from bytes that outlive
// this call inside the returned Parsed.
Parsed parse(std::string text) {
  auto bytes = std::make_unique<std::string>(std::move(text));
  HeadParser p;
  auto status = p.parse(*bytes);
  // The head is asked for only after a complete parse; otherwise an empty one stands in, and
  // callers must look at the status before they read it.
  RequestHead head = status == HeadParser::Status::complete ? p.head(*bytes) : RequestHead{};
  // The pointer moves but the string stays at its address, so the head built above is still good
  // in the caller.
  return {status, p.refusal(), head, p.head_length(), std::move(bytes)};
}

// One head and the refusal it must bring; Refusal::none marks a head that must be accepted.
struct RefusalCase {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  std::string head;
  Refusal expected;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// Checks status and reason together, so a head refused for the wrong reason fails as well as one
// wrongly accepted.
TEST_P(Refusals, GiveTheirReply) {
  const auto& c = GetParam();
  Parsed r = parse(c.head);
  // The expected status follows from the expected refusal: none means complete, anything else
  // means refused. The incomplete status therefore fails each row, so the text of an accepted head
  // must include its final empty line.
  EXPECT_EQ(r.status, c.expected == Refusal::none ? HeadParser::Status::complete
                                                  : HeadParser::Status::refused);
  EXPECT_EQ(r.refusal, c.expected);
}

// Some rows show which rule wins. "Host : a" gives missing_host, not invalid_header_name, so the
// absent Host is what gets reported. A length of 9223372036854775808 is 2^63, one more than a
// signed 64-bit integer holds, and is refused; a length repeated with the same value passes, while
// 1 followed by 2 does not. HTTP/1.0 needs no Host and its Transfer-Encoding is ignored. The NUL
// row needs the s suffix, since a plain literal would end at the NUL when turned into a string.
INSTANTIATE_TEST_SUITE_P(
    HeadParser, Refusals,
    testing::Values(
        RefusalCase{"plain_get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::none},
        RefusalCase{"bare_line_feeds", "GET / HTTP/1.1\nHost: a\n\n", Refusal::none},
        RefusalCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", Refusal::none},
        RefusalCase{"empty_host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Refusal::none},
        RefusalCase{"leading_empty_line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::none},
        RefusalCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", Refusal::missing_host},
        RefusalCase{"connect_without_host", "CONNECT a:443 HTTP/1.1\r\n\r\n", Refusal::none},
        RefusalCase{"preface_alone", "PRI * HTTP/2.0\r\n\r\n", Refusal::none},
        RefusalCase{"preface_with_fields", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", Refusal::missing_host},
        RefusalCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                    Refusal::malformed_host},
        RefusalCase{"host_ipv6_port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", Refusal::none},
        RefusalCase{"name_with_space", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
                    Refusal::invalid_header_name},
        RefusalCase{"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
                    Refusal::missing_host},
        RefusalCase{"empty_name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n",
                    Refusal::invalid_header_name},
        RefusalCase{"control_in_value",
                    std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n"),
                    Refusal::invalid_header_value},
        RefusalCase{"nul_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s,
                    Refusal::invalid_header_value},
        RefusalCase{"tab_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\r\n\r\n", Refusal::none},
        RefusalCase{"version_2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::unsupported_version},
        RefusalCase{"version_0_9", "GET / HTTP/0.9\r\n\r\n", Refusal::unsupported_version},
        RefusalCase{"version_1_2_is_1x", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", Refusal::none},
        RefusalCase{"version_long", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"version_lower", "GET / http/1.1\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"gzip_coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                    Refusal::unsupported_transfer_encoding},
        RefusalCase{"two_codings",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n",
                    Refusal::unsupported_transfer_encoding},
        RefusalCase{"coding_list",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    Refusal::unsupported_transfer_encoding},
        RefusalCase{"chunked_any_case",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
                    Refusal::none},
        RefusalCase{"coding_ignored_in_1_0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
                    Refusal::none},
        RefusalCase{"length_not_number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"length_signed", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"length_empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"length_too_big",
                    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"length_conflict",
                    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"length_repeated_same",
                    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
                    Refusal::none},
        RefusalCase{"no_version", "GET /\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"double_space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"method_not_token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"relative_target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"bad_escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::bad_request},
        RefusalCase{"control_in_target", "GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"folded_line", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n  2\r\n\r\n",
                    Refusal::bad_request},
        RefusalCase{"line_without_colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n",
                    Refusal::bad_request}),
    [](const auto& info) { return std::string(info.param.name); });

// A request and the parts its target must split into. `request` must be a head with nothing after
// it, because its size is the head length expected.
struct TargetCase {
  const char* name;
  std::string request;
  std::string_view method, target;
  TargetForm form;
  std::string_view path, query;
};

class Targets : public testing::TestWithParam<TargetCase> {};

// Compares the target as sent with the form, path and query taken from it.
TEST_P(Targets, SplitIntoTheirParts) {
  const TargetCase& c = GetParam();
  // Bytes after the head belong to the next request or the body, not to the head.
  Parsed r = parse(c.request + "rest");
  // Stops here on failure, since the head of a parse that did not complete is empty and the checks
  // below would only add noise.
  ASSERT_EQ(r.status, HeadParser::Status::complete);
  // The four bytes of "rest" must not be counted: the length ends right after the empty line.
  EXPECT_EQ(r.length, c.request.size());
  EXPECT_EQ(r.head.method, c.method);
  EXPECT_EQ(r.head.target, c.target);
  EXPECT_EQ(r.head.form, c.form);
  EXPECT_EQ(r.head.path, c.path);
  EXPECT_EQ(r.head.query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    HeadParser, Targets,
    testing::Values(TargetCase{"origin", "GET /a/b?x=1&y HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
                               "/a/b?x=1&y", TargetForm::origin, "/a/b", "x=1&y"},
                    TargetCase{"absolute",
                               "GET http://example.com//x?q HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
                               "http://example.com//x?q", TargetForm::absolute, "//x", "q"},
                    TargetCase{"absolute_without_path",
                               "GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
                               "http://example.com", TargetForm::absolute, "", ""},
                    TargetCase{"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*",
                               TargetForm::asterisk, "*", ""},
                    TargetCase{"authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT",
                               "example.com:443", TargetForm::authority, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The facts about framing and the connection the rest of the server acts on.
struct Facts {
  // The defaults describe a request without a body that says nothing about its connection.
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  bool close_requested = false;
  bool keep_alive_requested = false;
  // A view into the request's bytes, so a Facts taken from a parse must not outlive its Parsed.
  std::string_view expect;
  bool ambiguous_framing = false;
  // Lets one EXPECT_EQ compare the whole set; a field added here joins the comparison by itself,
  // but must also be copied in the test and printed below.
  bool operator==(const Facts&) const = default;
};

// GoogleTest finds this operator by the argument's namespace and uses it to print both sides of a
// failed comparison. The framing is cast because a scoped enum has no stream output of its own.
std::ostream& operator<<(std::ostream& os, const Facts& f) {
  return os << "{framing " << static_cast<int>(f.framing) << ", length " << f.content_length
            << ", close " << f.close_requested << ", keep-alive " << f.keep_alive_requested
            << ", expect \"" << f.expect << "\", ambiguous " << f.ambiguous_framing << "}";
}

// A request that must parse completely, and the facts its fields must give.
struct FactsCase {
  const char* name;
  std::string request;
  Facts facts;
};

class GatheredFacts : public testing::TestWithParam<FactsCase> {};

// Copies the facts out of the head so that they are compared, and on failure printed, as one
// value.
TEST_P(GatheredFacts, AreThoseTheFieldsState) {
  const FactsCase& c = GetParam();
  Parsed r = parse(c.request);
  ASSERT_EQ(r.status, HeadParser::Status::complete);
  // The order must follow the members of Facts: swapping the two neighbouring bools would still
  // compile. `r` owns the bytes that `expect` views and lives to the end of the test.
  const Facts got{r.head.framing,         r.head.content_length,
                  r.head.close_requested, r.head.keep_alive_requested,
                  r.head.expect,          r.head.ambiguous_framing};
  EXPECT_EQ(got, c.facts);
}

// Connection is read as a list without regard to case, so "x, Close" asks to close, and whole
// entries are compared, so "closer" does not. Beside chunked, the length of 5 is dropped and
// reported as 0.
INSTANTIATE_TEST_SUITE_P(
    HeadParser, GatheredFacts,
    testing::Values(
        FactsCase{"length_close_and_expect",
                  "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nConnection: x, Close\r\n"
                  "Expect: 100-continue\r\n\r\n",
                  {BodyFraming::length, 12, true, false, "100-continue", false}},
        // Chunked wins over a length, and the pair makes the framing untrustworthy.
        FactsCase{
            "chunked_beside_length",
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
            {BodyFraming::chunked, 0, false, false, "", true}},
        // HTTP/1.0 keep-alive is read from the first Connection field only.
        FactsCase{"keep_alive_in_first_field",
                  "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: foo\r\n\r\n",
                  {BodyFraming::none, 0, false, true, "", false}},
        FactsCase{"keep_alive_in_second_field",
                  "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n",
                  {BodyFraming::none, 0, false, false, "", false}},
        FactsCase{"closer_is_not_close",
                  "GET / HTTP/1.1\r\nHost: a\r\nConnection: closer\r\n\r\n",
                  {BodyFraming::none, 0, false, false, "", false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection may deliver a head cut at any byte, so this cuts it after every one of them; a
// parser that lost its place between calls would fail here.
TEST(HeadParser, ResumesAcrossPiecesWithTheSameResult) {
  // The text starts with an empty line to be skipped and ends with three body bytes, which the
  // parser must not need in order to finish.
  const std::string request =
      "\r\nPOST /x?y HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  HeadParser p;
  HeadParser::Status status = HeadParser::Status::incomplete;
  std::size_t fed = 0;
  // Each call gets the whole prefix so far, not just the new byte: first 1 byte, then 2, and so
  // on. The bound on `fed` ends the loop even if the parser never completes.
  while (status == HeadParser::Status::incomplete && fed < request.size())
    status = p.parse(std::string_view(request).substr(0, ++fed));
  ASSERT_EQ(status, HeadParser::Status::complete);
  EXPECT_EQ(fed, request.size() - 3);  // complete exactly at the empty line
  // The head may be taken from the longer text, body included, since its beginning is the same as
  // the prefix that was parsed.
  RequestHead h = p.head(request);
  EXPECT_EQ(h.path, "/x");
  EXPECT_EQ(h.content_length, 3u);
  EXPECT_TRUE(h.close_requested);
}

// The field lines are whole but the empty line is absent, so the head could still grow and must be
// neither accepted nor refused.
TEST(HeadParser, AnIncompleteHeadWaitsForMore) {
  HeadParser p;
  EXPECT_EQ(p.parse("GET / HTTP/1.1\r\nHost: a\r\n"), HeadParser::Status::incomplete);
  // A broken request line is refused as soon as its line is complete.
  p.reset();
  // The reset is needed first, as the parser still holds its progress through the earlier text. No
  // empty line follows here, which shows that the refusal does not wait for the end of the head.
  EXPECT_EQ(p.parse("BROKEN\r\n"), HeadParser::Status::refused);
}

}  // namespace
}  // namespace jotpane::http
