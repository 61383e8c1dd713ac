/*
 * Builds one answer and sends it in gathered pieces. Body bytes collect in a buffer, get their
 * framing in queue_body() and wait as parts until send_queued() hands them to the Output. The
 * first piece of body to leave the buffer, or finish(), triggers produce_header(), which settles
 * length, persistence and chunking for the whole answer. Parts are pointers, not copies, so
 * whatever they refer to must stay unchanged until it is sent.
 */
#include "http/response.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "http/date.h"

namespace jotpane::http {
namespace {

// HTTP gives 1xx, 204 and 304 answers no body, whatever the handler writes.
bool body_allowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

std::string_view status_text(int code) noexcept {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

Response::Response(const RequestHead& request, Output& out, const RequestFate& fate) noexcept
    : request_(request), out_(out), fate_(fate) {}

const Response::Field* Response::find(std::string_view name) const noexcept {
  for (int i = 0; i < field_count_; ++i)
    if (equals_ignoring_case(fields_[i].name, name)) return &fields_[i];
  return nullptr;
}

std::string_view Response::header(std::string_view name) const noexcept {
  const Field* f = find(name);
  return f == nullptr ? std::string_view() : value_of(*f);
}

Response::Field* Response::slot(std::string_view name) {
  auto* f = const_cast<Field*>(find(name));
  if (f == nullptr) {
    if (field_count_ == kMaxFields)
      throw std::length_error("an answer with more header fields than Response::kMaxFields");
    f = &fields_[field_count_++];
  }
  // The name is kept as a view, so its text must live until the header is written.
  f->name = name;
  return f;
}

void Response::set_header(std::string_view name, std::string_view value) {
  Field* f = slot(name);
  // Replacing a value appends the new one and leaves the old bytes unused. Setting "ab" and then
  // "xyz" gives owned_ "abxyz", with offset 2 and length 3.
  f->owned_at = owned_.size();
  f->owned_length = value.size();
  owned_.append(value);
  f->owns = true;
}

void Response::set_header_static(std::string_view name, std::string_view value) {
  Field* f = slot(name);
  f->view = value;
  f->owns = false;
}

void Response::remove_header(std::string_view name) noexcept {
  for (int i = 0; i < field_count_; ++i) {
    if (!equals_ignoring_case(fields_[i].name, name)) continue;
    for (int j = i + 1; j < field_count_; ++j) fields_[j - 1] = fields_[j];
    --field_count_;
    // slot() reuses an existing field of the same name, so there is no second match to look for.
    return;
  }
}

void Response::set_status(int code) noexcept {
  if (status_ == 0 && !header_sent_) status_ = code;
}

void Response::write(std::string_view bytes) { write_bytes(bytes, false); }
void Response::write_static(std::string_view bytes) { write_bytes(bytes, true); }

void Response::write_bytes(std::string_view bytes, bool is_static) {
  // A write larger than the buffer needs none: with no buffer yet, used_ is 0 and the loop takes
  // the direct branch.
  if (!buffer_ && !bytes.empty() && bytes.size() <= kBufferSize)
    buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  // With 2000 bytes held, a write of 3000 copies 48, sends the full 2048, then passes the
  // remaining 2952 on directly. A write that exactly fills the free space stays buffered.
  while (bytes.size() > kBufferSize - used_) {
    if (used_ == 0) {
      // Larger than the empty buffer: it goes past the buffer in one piece.
      queue_body(bytes);
      // The caller may reuse its bytes once write() returns, so they must leave now; static bytes
      // can wait for a later send.
      if (!is_static) send_queued();
      return;
    }
    std::size_t n = kBufferSize - used_;
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    queue_body({buffer_.get(), used_});
    send_queued();  // the buffer is about to be reused
    used_ = 0;
  }
  if (!bytes.empty()) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
}

void Response::queue_body(std::string_view bytes) {
  if (!header_sent_) produce_header(bytes.size());
  // The header is produced even when the body is dropped. An empty piece must not be framed,
  // because a chunk of size 0 would end the body.
  if (no_body_ || bytes.empty()) return;
  if (chunked_) {
    // Queued parts point into chunk_lines_, so a line can be reused only after a send, which also
    // resets the count.
    if (chunk_line_count_ == kChunkLines) send_queued();
    char* line = chunk_lines_[chunk_line_count_++];
    // Sixteen hexadecimal digits hold a 64-bit size, and the line's 20 bytes leave room for the
    // line end. A full buffer of 2048 bytes gives "800".
    auto [end, ec] = std::to_chars(line, line + 16, bytes.size(), 16);
    (void)ec;
    end[0] = '\r';
    end[1] = '\n';
    queue({line, static_cast<std::size_t>(end + 2 - line)});
    queue(bytes);
    // The queue may fill within a chunk: a header and three chunks make 10 parts, the fourth
    // chunk's size and data make 12, and this line end forces a send first.
    queue(kCrlf);
  } else {
    queue(bytes);
  }
}

void Response::finish() {
  // Must be set before the buffer is queued: it tells settle_length() that the first write is the
  // whole body, so a short answer gets a length instead of chunks.
  handler_done_ = true;
  if (used_ > 0) queue_body({buffer_.get(), used_});
  if (!header_sent_) produce_header(0);
  // chunked_ is settled by produce_header(), so this test has to follow it.
  if (chunked_) queue(kLastChunk);
  send_queued();
  used_ = 0;
}

void Response::queue(std::string_view bytes) {
  if (part_count_ == kMaxParts) send_queued();
  parts_[part_count_++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

void Response::send_queued() {
  // After one failed send nothing more is sent, but the queue is still emptied below, so a handler
  // can keep writing without filling it.
  if (part_count_ > 0 && !failed_ && !out_.send(parts_, part_count_)) {
    failed_ = true;
    persistence_ = Persistence::close;
  }
  part_count_ = 0;
  chunk_line_count_ = 0;
}

void Response::append_header(std::string_view text) {
  // Once the text outgrows the inline array it all moves to head_spill_ and stays there, so later
  // short pieces can't land out of order.
  if (head_spill_.empty() && head_length_ + text.size() <= sizeof head_inline_) {
    std::memcpy(head_inline_ + head_length_, text.data(), text.size());
    head_length_ += text.size();
    return;
  }
  if (head_spill_.empty()) head_spill_.assign(head_inline_, head_length_);
  head_spill_.append(text);
}

void Response::produce_header(std::size_t first_write) {
  header_sent_ = true;
  const bool head_request = request_.method == "HEAD";
  const bool allowed = body_allowed(status());
  // The steps depend on each other: the length feeds settle(), whose result connection_value()
  // reads, and write_head() needs chunked_.
  const Length length = settle_length(first_write, head_request, allowed);
  const bool handler_closes = has_token(header("Connection"), "close");
  AnswerFacts answer;
  answer.self_delimited = head_request || length.known || !allowed;
  answer.closes = handler_closes || force_close_;
  answer.body_too_large = body_too_large_;
  persistence_ = settle(fate_, answer);
  no_body_ = head_request || !allowed;
  if (!no_body_ && !length.known && request_.at_least_http11()) chunked_ = true;
  // A length is added only when the handler is done, so first_write is then the size of the entire
  // body.
  write_head(connection_value(handler_closes), length.added ? &first_write : nullptr);
}

Response::Length Response::settle_length(std::size_t first_write, bool head_request,
                                         bool allowed) noexcept {
  Length length;
  // A length set by the handler counts only when it is a number.
  if (const Field* f = find("Content-Length")) {
    std::uint64_t ignored = 0;
    if (parse_length(value_of(*f), ignored)) length.known = true;
    else remove_header("Content-Length");
  }
  // A HEAD answer with nothing written gets no length, since 0 could misstate what a GET would
  // return.
  if (handler_done_ && !length.known && allowed && (!head_request || first_write > 0)) {
    length.added = true;
    length.known = true;
  }
  return length;
}

std::string_view Response::connection_value(bool handler_closes) noexcept {
  const bool http11 = request_.at_least_http11();
  if (persistence_ == Persistence::keep) {
    // HTTP/1.0 closes by default, so keeping the connection must be announced unless the handler
    // set its own field.
    if (!http11 && find("Connection") == nullptr) return "keep-alive";
    return {};
  }
  // Reached when settle() chose this outcome without the handler calling body_too_large(). The
  // close is then announced to HTTP/1.0 clients as well.
  if (persistence_ == Persistence::close_body_too_large && !body_too_large_) {
    remove_header("Connection");
    return "close";
  }
  // A handler's field that doesn't say "close" would contradict the outcome and is removed. One
  // that does is left to speak for itself.
  if (!handler_closes) {
    remove_header("Connection");
    if (http11) return "close";
  }
  return {};
}

void Response::write_head(std::string_view connection, const std::size_t* length) {
  const int status = this->status();
  // Status line, the handler's fields sorted by name, then the server's own.
  append_header(request_.at_least_http11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  char number[24];
  auto [end, ec] = std::to_chars(number, number + sizeof number, status);
  (void)ec;
  append_header({number, static_cast<std::size_t>(end - number)});
  append_header(" ");
  std::string_view text = status_text(status);
  // An unlisted code such as 418 gives "418 status code 418".
  if (text.empty()) {
    append_header("status code ");
    append_header({number, static_cast<std::size_t>(end - number)});
  } else {
    append_header(text);
  }
  append_header(kCrlf);

  // At most a handful of fields: insertion sort by name.
  const Field* order[kMaxFields];
  for (int i = 0; i < field_count_; ++i) {
    int j = i;
    // Pointers are sorted, not the fields themselves. Names compare by byte value, so upper-case
    // letters come before lower-case ones.
    for (; j > 0 && fields_[i].name < order[j - 1]->name; --j) order[j] = order[j - 1];
    order[j] = &fields_[i];
  }
  for (int i = 0; i < field_count_; ++i) {
    append_header(order[i]->name);
    append_header(": ");
    append_header(value_of(*order[i]));
    append_header(kCrlf);
  }
  if (find("Date") == nullptr) {
    append_header("Date: ");
    append_header(http_date_now());
    append_header(kCrlf);
  }
  if (length != nullptr) {
    append_header("Content-Length: ");
    auto [e, ec2] = std::to_chars(number, number + sizeof number, *length);
    (void)ec2;
    append_header({number, static_cast<std::size_t>(e - number)});
    append_header(kCrlf);
  }
  if (!connection.empty()) {
    append_header("Connection: ");
    append_header(connection);
    append_header(kCrlf);
  }
  if (chunked_) append_header("Transfer-Encoding: chunked\r\n");
  append_header(kCrlf);

  // The header is queued as one part pointing into this object, so its text must not change before
  // the send.
  if (head_spill_.empty()) queue({head_inline_, head_length_});
  else queue(head_spill_);
}

}  // namespace jotpane::http
