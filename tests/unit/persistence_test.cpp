/*
 * Tests the three decisions that tell whether a connection outlives a request. The first says
 * whether the request and answer allow keeping it, the second how much of the body to read before
 * answering, and the third what to do once that reading has ended and the answer is known. Each
 * has its own case type, parameterized fixture and table. The tables share a few constant requests
 * and answers, and vary them one flag at a time.
 */
#include "http/persistence.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace jotpane::http {
namespace {

// An HTTP/1.0 request, where the connection closes unless the client asks to keep it.
RequestFacts http10(bool keep_alive_requested) {
  RequestFacts f;
  f.http11 = false;
  f.keep_alive_requested = keep_alive_requested;
  return f;
}

// Returns a changed copy, so the shared constants stay as they are. Calls can be nested to set
// several flags, as in the case of an HTTP/1.0 request with an unread body that also expects a
// continue.
RequestFacts with(RequestFacts f, bool RequestFacts::*field, bool value = true) {
  f.*field = value;
  return f;
}

const RequestFacts kHttp11{};
// Built from kHttp11, which must stay above it: constants in one source file are initialized in
// order of definition.
const RequestFacts kUnreadBody = with(kHttp11, &RequestFacts::body_unread);
const AnswerFacts kLength{.self_delimited = true};
// The body's end is marked by the close of the connection, so self_delimited stays false.
const AnswerFacts kUntilClose{};
const AnswerFacts kCloses{.self_delimited = true, .closes = true};
// An answer that refuses the body as too large. It also closes, which lets the settle table show
// which of the two flags wins.
const AnswerFacts kRefusesBody{.self_delimited = true, .closes = true, .body_too_large = true};

struct KeepCase {
  const char* name;
  RequestFacts request;
  AnswerFacts answer;
  bool keep;
};

// GoogleTest finds this through the namespace of its argument and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

class KeepAlive : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepAlive, FollowsRequestAndAnswer) {
  EXPECT_EQ(keep_alive(GetParam().request, GetParam().answer), GetParam().keep);
}

// An answer that isn't self-delimited prevents keeping the connection in HTTP/1.0 but not in
// HTTP/1.1. An unread body alone doesn't prevent it either, as it can still be dropped. It does
// when an HTTP/1.1 client awaits "100 Continue", because the server can't know whether the body
// will be sent. Without a body that expectation changes nothing. The names become part of the test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Persistence, KeepAlive,
    testing::Values(KeepCase{"http11_by_default", kHttp11, kLength, true},
                    KeepCase{"http11_until_close", kHttp11, kUntilClose, true},
                    KeepCase{"http11_close_requested",
                             with(kHttp11, &RequestFacts::close_requested), kLength, false},
                    KeepCase{"http11_answer_closes", kHttp11, kCloses, false},
                    KeepCase{"ambiguous_framing", with(kHttp11, &RequestFacts::ambiguous_framing),
                             kLength, false},
                    KeepCase{"unread_body", kUnreadBody, kLength, true},
                    KeepCase{"unread_body_awaiting_continue",
                             with(kUnreadBody, &RequestFacts::expects_continue), kLength, false},
                    KeepCase{"continue_without_body",
                             with(kHttp11, &RequestFacts::expects_continue), kLength, true},
                    KeepCase{"http10_by_default", http10(false), kLength, false},
                    KeepCase{"http10_keep_alive", http10(true), kLength, true},
                    KeepCase{"http10_keep_alive_body_ends_with_connection", http10(true),
                             kUntilClose, false},
                    KeepCase{"http10_keep_alive_and_close",
                             with(http10(true), &RequestFacts::close_requested), kLength, false},
                    KeepCase{"http10_answer_closes", http10(true), kCloses, false},
                    // HTTP/1.0 knows no "100 Continue": its body is simply dropped.
                    KeepCase{"http10_unread_body_awaiting_continue",
                             with(with(http10(true), &RequestFacts::body_unread),
                                  &RequestFacts::expects_continue),
                             kLength, true}),
    [](const auto& info) { return std::string(info.param.name); });

// How far the connection reads a body before the answer: what the answer
// needs, or what dropping it to keep the connection may cost.
struct ReadCase {
  const char* name;
  BodyUse use;
  RequestFacts request;
  // Empty means that no body is read before the answer.
  std::optional<BodyLimits> expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class BodyToRead : public testing::TestWithParam<ReadCase> {};

TEST_P(BodyToRead, IsDecidedFromTheHeadAlone) {
  const ReadCase& c = GetParam();
  const std::optional<BodyLimits> limits = body_to_read(c.use, c.request);
  // Once both sides are known to agree, testing one of them is enough before the limits are read.
  ASSERT_EQ(limits.has_value(), c.expected.has_value());
  if (!limits) return;
  EXPECT_EQ(limits->max_length, c.expected->max_length);
  EXPECT_EQ(limits->max_chunked, c.expected->max_chunked);
}

// Carries no limits of its own: for a dropped body they come from the function under test.
const BodyUse kDrop{BodyUse::Kind::drop, {}};
// The two limits differ, so a mix-up of the declared-length and chunked limits would show.
const BodyUse kRead{BodyUse::Kind::read, {10, 20}};
// Has limits as well, to prove that they are ignored when the body is left alone.
const BodyUse kLeave{BodyUse::Kind::leave, {10, 20}};
// A declared length below 256 KiB, or chunked data up to it.
constexpr BodyLimits kQuarterMebibyte{262143, 262144};

// Dropping a body is worth the effort when the connection can be kept, so each flag that forces a
// close turns the expected limits into none. Reading for the answer is different: the handler
// needs the data, so a requested close makes no difference and the handler's own limits apply. In
// both cases a request without a body gives none.
INSTANTIATE_TEST_SUITE_P(
    Persistence, BodyToRead,
    testing::Values(ReadCase{"no_body", kDrop, kHttp11, std::nullopt},
                    ReadCase{"dropped_to_keep", kDrop, kUnreadBody, kQuarterMebibyte},
                    ReadCase{"not_dropped_when_closing", kDrop,
                             with(kUnreadBody, &RequestFacts::close_requested), std::nullopt},
                    ReadCase{"not_waited_for_when_continue_awaited", kDrop,
                             with(kUnreadBody, &RequestFacts::expects_continue), std::nullopt},
                    ReadCase{"not_dropped_when_framing_ambiguous", kDrop,
                             with(kUnreadBody, &RequestFacts::ambiguous_framing), std::nullopt},
                    ReadCase{"http10_dropped_on_keep_alive", kDrop,
                             with(http10(true), &RequestFacts::body_unread), kQuarterMebibyte},
                    ReadCase{"http10_not_dropped_by_default", kDrop,
                             with(http10(false), &RequestFacts::body_unread), std::nullopt},
                    ReadCase{"read_for_the_answer_within_its_limits", kRead, kUnreadBody,
                             BodyLimits{10, 20}},
                    ReadCase{"read_for_the_answer_even_when_closing", kRead,
                             with(kUnreadBody, &RequestFacts::close_requested), BodyLimits{10, 20}},
                    ReadCase{"read_for_the_answer_only_if_there", kRead, kHttp11, std::nullopt},
                    ReadCase{"left_for_an_answer_that_closes", kLeave, kUnreadBody, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection's fate, once the body's fate is known and the answer's head
// says what it does.
struct SettleCase {
  const char* name;
  RequestFacts request;  // body_unread: body bytes still on the connection
  Drain body;            // how reading the body before the answer ended
  AnswerFacts answer;
  // Both closing results end the connection; close_body_too_large additionally records that the
  // body's size was the reason.
  Persistence expected;
};

void PrintTo(const SettleCase& c, std::ostream* out) { *out << c.name; }

class Settle : public testing::TestWithParam<SettleCase> {};

// The request and the result of reading its body travel together as one fate, and the answer is
// passed separately because it is known later.
TEST_P(Settle, GivesTheConnectionsNextStep) {
  const SettleCase& c = GetParam();
  EXPECT_EQ(settle(RequestFate{c.request, c.body}, c.answer), c.expected);
}

// The order of the rules shows where several apply. An answer that refuses the body gives
// close_body_too_large even if it also closes, or if the body was read in full. Otherwise an
// answer that closes, or an HTTP/1.0 answer that ends with the connection, gives a plain close
// even when draining hit its limit. Past those, too_large gives close_body_too_large, while a
// failed read or leftover bytes give a plain close. The connection is kept when none of this holds
// and the request allows it.
INSTANTIATE_TEST_SUITE_P(
    Persistence, Settle,
    testing::Values(
        SettleCase{"kept", kHttp11, Drain::done, kLength, Persistence::keep},
        SettleCase{"closed_on_request", with(kHttp11, &RequestFacts::close_requested), Drain::done,
                   kLength, Persistence::close},
        SettleCase{"body_dropped", kHttp11, Drain::done, kLength, Persistence::keep},
        SettleCase{"body_too_large", kUnreadBody, Drain::too_large, kLength,
                   Persistence::close_body_too_large},
        SettleCase{"body_broken", kHttp11, Drain::failed, kLength, Persistence::close},
        // Nothing read, yet bytes of it remain: they would be taken for a request.
        SettleCase{"body_left_unread", kUnreadBody, Drain::done, kLength, Persistence::close},
        SettleCase{"body_awaiting_continue", with(kUnreadBody, &RequestFacts::expects_continue),
                   Drain::done, kLength, Persistence::close},
        // An answer that closes anyway leaves the body to the lingering close.
        SettleCase{"answer_closes_body_too_large", kUnreadBody, Drain::too_large, kCloses,
                   Persistence::close},
        SettleCase{"http10_until_close_body_too_large",
                   with(http10(true), &RequestFacts::body_unread), Drain::too_large, kUntilClose,
                   Persistence::close},
        SettleCase{"http10_keep_alive_body_dropped", http10(true), Drain::done, kLength,
                   Persistence::keep},
        SettleCase{"handler_refused_body", kUnreadBody, Drain::too_large, kRefusesBody,
                   Persistence::close_body_too_large},
        SettleCase{"handler_refused_body_after_reading_it", kHttp11, Drain::done,
                   AnswerFacts{.self_delimited = true, .body_too_large = true},
                   Persistence::close_body_too_large},
        SettleCase{"handler_closes_on_a_broken_body", kHttp11, Drain::failed, kCloses,
                   Persistence::close}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jotpane::http
