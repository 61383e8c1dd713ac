#include "http/persistence.h"

#include <gtest/gtest.h>

#include <string>

namespace jotpane::http {
namespace {

struct KeepCase {
  const char* name;
  PersistenceFacts facts;
  bool keep;
};

PersistenceFacts http10(bool keep_alive_requested, bool self_delimited) {
  PersistenceFacts f;
  f.http11 = false;
  f.keep_alive_requested = keep_alive_requested;
  f.self_delimited = self_delimited;
  return f;
}

PersistenceFacts with(PersistenceFacts f, bool PersistenceFacts::*field) {
  f.*field = true;
  return f;
}

class KeepAlive : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepAlive, FollowsRequestAndAnswer) {
  EXPECT_EQ(keep_alive(GetParam().facts), GetParam().keep);
}

const PersistenceFacts kHttp11{};
const PersistenceFacts kUnreadBody = with(kHttp11, &PersistenceFacts::body_unread);

INSTANTIATE_TEST_SUITE_P(
    Persistence, KeepAlive,
    testing::Values(
        KeepCase{"http11_by_default", kHttp11, true},
        KeepCase{"http11_close_requested", with(kHttp11, &PersistenceFacts::close_requested),
                 false},
        KeepCase{"http11_answer_closes", with(kHttp11, &PersistenceFacts::answer_closes), false},
        KeepCase{"ambiguous_framing", with(kHttp11, &PersistenceFacts::ambiguous_framing), false},
        KeepCase{"unread_body", kUnreadBody, true},
        KeepCase{"unread_body_awaiting_continue",
                 with(kUnreadBody, &PersistenceFacts::expects_continue), false},
        KeepCase{"continue_without_body", with(kHttp11, &PersistenceFacts::expects_continue), true},
        KeepCase{"http10_by_default", http10(false, true), false},
        KeepCase{"http10_keep_alive", http10(true, true), true},
        KeepCase{"http10_keep_alive_body_ends_with_connection", http10(true, false), false},
        KeepCase{"http10_keep_alive_and_close",
                 with(http10(true, true), &PersistenceFacts::close_requested), false},
        KeepCase{"http10_answer_closes", with(http10(true, true), &PersistenceFacts::answer_closes),
                 false},
        // HTTP/1.0 knows no "100 Continue": its body is simply dropped.
        KeepCase{"http10_unread_body_awaiting_continue",
                 with(with(http10(true, true), &PersistenceFacts::body_unread),
                      &PersistenceFacts::expects_continue),
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct SettleCase {
  const char* name;
  bool keep;
  Drain drain;
  bool body_too_large;
  Persistence expected;
};

class Settle : public testing::TestWithParam<SettleCase> {};

TEST_P(Settle, GivesTheConnectionsNextStep) {
  const SettleCase& c = GetParam();
  EXPECT_EQ(settle(c.keep, c.drain, c.body_too_large), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Persistence, Settle,
    testing::Values(SettleCase{"kept", true, Drain::done, false, Persistence::keep},
                    SettleCase{"closed", false, Drain::done, false, Persistence::close},
                    SettleCase{"body_too_large", true, Drain::too_large, false,
                               Persistence::close_body_too_large},
                    SettleCase{"body_broken", true, Drain::failed, false, Persistence::close},
                    SettleCase{"handler_refused_body", false, Drain::done, true,
                               Persistence::close_body_too_large},
                    SettleCase{"handler_refused_body_then_broken", true, Drain::failed, true,
                               Persistence::close_body_too_large}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jotpane::http
