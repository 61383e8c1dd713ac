# Turns INPUT into a C++ source that defines jotpane::page_text() over the file's bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Keep the generated lines short enough for editors and diff tools.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from page/index.html at build time. Do not edit.
#include \"page.h\"

namespace jotpane {
namespace {
constexpr char kPage[${size} + 1] = {
${bytes}'\\0'};
}  // namespace

std::string_view page_text() noexcept { return {kPage, ${size}}; }
}  // namespace jotpane
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
