#pragma once
#include <string_view>

namespace jotpane {
// The editor page, compiled in from page/index.html.
std::string_view page_text() noexcept;
}  // namespace jotpane
