/*
 * Takes the text from the pointer strerror_r returns, which need not be buffer, then lower-cases
 * an ASCII first letter.
 */
#include "base/error_text.h"

#include <string.h>

namespace jotpane {

std::string error_description(int error) {
  char buffer[256];
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  std::string s = text;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace jotpane
