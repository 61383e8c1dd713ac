#pragma once
// The Date field's value, in the fixed form HTTP uses ("Sun, 06 Nov 1994 08:49:37 GMT").
#include <ctime>
#include <string_view>

namespace jotpane::http {

constexpr std::size_t kHttpDateLength = 29;

// Writes exactly kHttpDateLength characters for `t` (UTC) to `out`.
void format_http_date(std::time_t t, char* out) noexcept;

// The current time in that form. Formatted at most once a second per thread;
// reading the clock goes through the vDSO, so it costs no system call.
std::string_view http_date_now() noexcept;

}  // namespace jotpane::http
