#pragma once
// Where the bytes of an answer go: a socket, or a test's string.
#include <sys/uio.h>

namespace jotpane::http {

// Where the bytes of an answer go.
class Output {
 public:
  virtual ~Output() = default;
  // Sends every byte of the parts, or returns false when the peer is gone.
  virtual bool send(const iovec* parts, int count) = 0;
};

}  // namespace jotpane::http
