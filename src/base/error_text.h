#pragma once
// How the program words the operating system's errors in its lines.
#include <string>

namespace jotpane {

// The system's description of an error, in lower case ("address already in use").
std::string error_description(int error);

}  // namespace jotpane
