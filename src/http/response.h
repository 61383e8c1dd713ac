#pragma once
// The answer to one request, as its handler builds it.
//
// Body bytes collect in a 2048-byte buffer. The header goes out at the first
// write that does not fit into the buffer's free space, or when the handler is
// done; that moment settles the framing (a length if the handler finished
// within the buffer, otherwise chunks or, for HTTP/1.0, the end of the
// connection), the Date, and the Connection field: whether the connection
// carries another request follows from what the connection knew before the
// answer (its request body's fate, read before the answer began) and what the
// head says, by the rules of http/persistence.h.
//
// Output is gathered: the status line, fields, chunk framing and a long body
// written with write_static() leave in one system call when the handler ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/output.h"
#include "http/persistence.h"
#include "http/request.h"

namespace jotpane::http {

class Response {
 public:
  // Small writes collect here, so a handler's many short writes leave in one
  // send and a short answer gets a length instead of chunks.
  static constexpr std::size_t kBufferSize = 2048;
  // The most parts one send gathers (the header, then body pieces with their
  // chunk framing); a fuller queue is sent and started afresh.
  static constexpr int kMaxParts = 12;
  // Room for a handler's fields, kept inline so an answer allocates nothing:
  // the server's own answers set at most four.
  static constexpr int kMaxFields = 8;

  // `fate` is what the connection settled before the answer; it outlives the answer.
  Response(const RequestHead& request, Output& out, const RequestFate& fate) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Header fields, before the header goes out. set_header copies the value;
  // set_header_static keeps a view, for text that lives as long as the program.
  // An answer holds at most kMaxFields fields of the handler's: one more is the
  // handler's bug, thrown as std::length_error (the connection then closes
  // unanswered), never a field silently left out.
  void set_header(std::string_view name, std::string_view value);
  void set_header_static(std::string_view name, std::string_view value);
  void remove_header(std::string_view name) noexcept;
  std::string_view header(std::string_view name) const noexcept;

  // The status; the first call counts. An answer without one is 200.
  void set_status(int code) noexcept;

  // Body bytes. write() is done with `bytes` when it returns; write_static()
  // may refer to them until the answer is finished.
  void write(std::string_view bytes);
  void write_static(std::string_view bytes);

  // The answer ends the connection. A handler's own "Connection: close" field
  // does the same; without one, the writer adds that field for HTTP/1.1
  // clients among the fields it adds itself.
  void close_connection() noexcept { force_close_ = true; }
  // The handler stopped reading an oversized body: close after a half-close and a pause.
  void body_too_large() noexcept { body_too_large_ = true; }

  // The handler is done: send the header if still due, the buffered bytes and
  // the last chunk.
  void finish();

  Persistence persistence() const noexcept { return persistence_; }
  bool header_sent() const noexcept { return header_sent_; }
  int status() const noexcept { return status_ == 0 ? 200 : status_; }

 private:
  // A value is either a view of static text or a piece of owned_, kept as an
  // offset because owned_ may move as it grows.
  struct Field {
    std::string_view name;
    std::string_view view;
    std::size_t owned_at = 0;
    std::size_t owned_length = 0;
    bool owns = false;
  };
  std::string_view value_of(const Field& f) const noexcept {
    return f.owns ? std::string_view(owned_).substr(f.owned_at, f.owned_length) : f.view;
  }

  void write_bytes(std::string_view bytes, bool is_static);
  // Queues a piece of body (one flush of the buffer, or a large write) with its
  // chunk framing, producing the header first when it is still due.
  void queue_body(std::string_view bytes);
  // The header, settled and queued when the first body bytes go out or the
  // handler is done; `first_write` is how many body bytes go with it.
  void produce_header(std::size_t first_write);
  // Whether the answer's length is known (a number the handler set, or the
  // whole body when the handler is done), and whether the writer adds it.
  struct Length {
    bool known = false;
    bool added = false;
  };
  Length settle_length(std::size_t first_write, bool head_request, bool allowed) noexcept;
  // The Connection field the writer sends, if any, removing the handler's where
  // it says otherwise.
  std::string_view connection_value(bool handler_closes) noexcept;
  // Writes the status line and the fields into the header text and queues it;
  // `length`, when given, is the Content-Length the writer adds.
  void write_head(std::string_view connection, const std::size_t* length);
  void queue(std::string_view bytes);
  void send_queued();
  const Field* find(std::string_view name) const noexcept;
  Field* slot(std::string_view name);  // the field of that name, or a new one
  void append_header(std::string_view text);

  const RequestHead& request_;
  Output& out_;
  const RequestFate& fate_;

  Field fields_[kMaxFields];
  int field_count_ = 0;
  std::string owned_;
  int status_ = 0;
  bool force_close_ = false;
  bool body_too_large_ = false;
  bool handler_done_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool failed_ = false;
  Persistence persistence_ = Persistence::keep;

  // Taken from the heap at the first small write only: answers made of one
  // large static write (the page) never need it.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;

  iovec parts_[kMaxParts];
  int part_count_ = 0;
  // Size lines of the chunks queued but not yet sent; more flush the queue.
  static constexpr int kChunkLines = 4;
  char chunk_lines_[kChunkLines][20];
  int chunk_line_count_ = 0;

  // The header text: inline for the usual case, on the heap for a long Location.
  char head_inline_[512];
  std::size_t head_length_ = 0;
  std::string head_spill_;
};

// "OK", "Not Found" and so on.
std::string_view status_text(int code) noexcept;

}  // namespace jotpane::http
