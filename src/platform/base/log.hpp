#pragma once
// The program's one logging facility: level Info, two sinks (standard output and the rotating Kelvaro.log), one line
// format "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message". Any thread may log; each record is written whole.
// Logging never fails towards the caller: a record that cannot be written is lost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/clock.hpp"

namespace kelvaro::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Starts the file sink "Kelvaro.log" in `log_dir` (created when missing); rotates at start-up as the facility's
// rules say. Before init records go to standard output only. Calling it again moves the file sink. `clock` gives
// the time of the lines and of rotations (the system clock when null).
void init(const std::filesystem::path& log_dir, std::shared_ptr<Clock> clock = nullptr);

// Stops the file sink (records go to standard output only again).
void close_file();

// Limit of the current file: a record that would take a non-empty file past it rotates the file first.
inline constexpr std::uintmax_t kMaxFileBytes = 5'000'000;
// Dated files kept beside the current file.
inline constexpr std::size_t kKeptDatedFiles = 2;

// Turns the standard-output sink off or on (tests keep their output quiet).
void set_stdout(bool enabled);

// Writes one record. Records below Info are dropped before they are formatted.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
// Debug records are never written; the call exists so code can keep its debug lines.
template <class... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

// Escapes control characters and newlines of outside text before it goes into a record: "\n", "\r", "\t",
// other control bytes as "\xNN". Everything else (UTF-8 included) is kept.
std::string escape(std::string_view outside_text);

// The line written for one record, without the newline: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC).
std::string format_line(UtcTime t, Level level, std::string_view target, std::string_view message);

// One record as a test sees it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it lives (in addition to the sinks). Tests read `records()`.
// Thread-safe.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records with this target, in order (for example "audit").
  std::vector<std::string> messages(std::string_view target) const;
  void clear();

  struct Impl;  // internal: shared with the facility, which outlives no capture

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvaro::log
