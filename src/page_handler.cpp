/*
 * Looks only at the request's path, not its method, and answers with the compiled-in page or the
 * not-found reply.
 */
#include "page_handler.h"

#include "http/path.h"
#include "page.h"

namespace jotpane {

void page_handler(const http::Request& request, http::Response& response) {
  if (http::decodes_to(request.path, "/")) {
    response.set_header_static("Content-Type", "text/html; charset=utf-8");
    response.write_static(page_text());
    return;
  }
  http::not_found(response);
}

}  // namespace jotpane
