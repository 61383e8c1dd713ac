#pragma once
// Request paths: bringing them into percent-encoded form, cleaning them, and the
// texts of the redirect that sends a client to the cleaned form.
#include <string>
#include <string_view>

namespace jotpane::http {

// Whether `path` holds a byte that may not stand in a URL path as sent.
bool needs_encoding(std::string_view path) noexcept;

// `path` with every byte that may not stand in a URL path written as "%XX"
// (upper-case hexadecimal). Backslashes are among them, so no cleaned path can
// begin with "/\", which browsers read as the start of another host.
std::string encode_path(std::string_view path);

// Whether clean_path() would return `path` unchanged.
bool is_clean(std::string_view path) noexcept;

// Collapses runs of slashes, removes "." segments and ".." segments with the
// segment before them, and keeps one trailing slash where the path had one.
// Percent-escapes are left as they are: %2e is not a dot, %2F not a slash.
std::string clean_path(std::string_view path);

// Whether `path`, percent-decoded, equals `expected` (no allocation).
bool decodes_to(std::string_view path, std::string_view expected) noexcept;

// The Location value for a redirect target: bytes above 0x7F as "%xx".
std::string location_value(std::string_view target);

// The short HTML body of a redirect answer to GET.
std::string redirect_body(std::string_view target);

}  // namespace jotpane::http
