#pragma once
// The fixed replies to request heads the reader refuses. The reader only says what it
// refused (a Refusal); the words and bytes sent back live here, in one table.
#include <string_view>

#include "http/request.h"

namespace jotpane::http {

// The complete reply for a refusal, byte for byte, to be followed by closing the
// connection; empty for Refusal::none.
std::string_view refusal_reply(Refusal refusal) noexcept;

}  // namespace jotpane::http
