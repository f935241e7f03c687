#pragma once
// The program's one logging facility: level Info, two sinks (standard output and the rotating Kelvaro.log), one line
// format "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message". Any thread may log; each record is written whole.
// Logging never fails towards the caller: a record that cannot be written is lost.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelvaro::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Starts the file sink in `log_dir` (created when missing); rotates at start-up as the facility's rules say.
// Before init (and in tests) records go to standard output only.
void init(const std::filesystem::path& log_dir);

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

// Escapes control characters and newlines of outside text before it goes into a record.
std::string escape(std::string_view outside_text);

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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvaro::log
