#pragma once
#include "http/router.h"

namespace jotpane {
// The editor page for "/", the not-found reply for every other path.
void page_handler(const http::Request& request, http::Response& response);
}  // namespace jotpane
