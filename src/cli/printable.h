#pragma once
// Which characters a message may show as they are (the table is in printable.cpp, generated).

namespace jotpane {

// Whether `code` is a letter, mark, number, punctuation, symbol or the ASCII space.
bool is_printable(char32_t code) noexcept;

}  // namespace jotpane
