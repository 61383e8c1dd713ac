#pragma once
// Quoting a value for a message, so that whatever bytes it holds read unambiguously.
#include <string>
#include <string_view>

namespace jotpane {

// The text in double quotes, with a backslash before '"' and '\\', the escapes \a \b \f \n
// \r \t \v, \xNN for other control bytes and bytes that are not valid UTF-8, and \uNNNN or
// \UNNNNNNNN for other characters that are not printable. Printable UTF-8 is kept as it is.
std::string quote_text(std::string_view text);

}  // namespace jotpane
