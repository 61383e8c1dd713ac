#pragma once
// Time-stamped lines on standard error, one write per line under one lock.
#include <ctime>
#include <string>
#include <string_view>

namespace jotpane {

// "YYYY/MM/DD HH:MM:SS " for a broken-down local time.
std::string format_timestamp(const std::tm& local);

// The whole line: time stamp, message, and a line feed unless the message ends with one.
std::string format_log_line(const std::tm& local, std::string_view message);

// Writes the line for the current local time to standard error.
void log_line(std::string_view message);

// The fatal line: writes `error` as a log line and ends the process at once with exit status
// 1, from any thread. Also what a worker whose event loop fails calls, on its thread.
[[noreturn]] void fail(const std::string& error);

// Writes all of `text` to standard error as it is, retrying writes cut short or interrupted
// by a signal. Unlike log_line, it takes no lock: for messages sent before any thread starts.
void write_stderr(std::string_view text);

}  // namespace jotpane
