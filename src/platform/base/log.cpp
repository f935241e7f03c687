#include "platform/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/base/private_fs.hpp"
#include "platform/base/scrub.hpp"
#include "platform/base/time.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "Kelvaro.log";
constexpr std::string_view kDatedPrefix = "Kelvaro_";
constexpr std::string_view kDatedSuffix = ".log";

// Writes all of `data` to `fd`; false when the descriptor refuses it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The text between "Kelvaro_" and ".log" of a dated file name, or nothing for any other name.
std::optional<std::string> dated_key(const std::string& name) {
  if (name.size() < kDatedPrefix.size() + kDatedSuffix.size()) return std::nullopt;
  if (!name.starts_with(kDatedPrefix) || !name.ends_with(kDatedSuffix)) return std::nullopt;
  return name.substr(kDatedPrefix.size(), name.size() - kDatedPrefix.size() - kDatedSuffix.size());
}

// Dated files of `dir`, oldest first (ordered by the text of their names).
std::vector<fs::path> dated_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto key = dated_key(it->path().filename().string())) found.emplace_back(std::move(*key), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Deletes dated files, oldest first, until at most `keep` remain.
void prune_dated(const fs::path& dir, std::size_t keep) {
  auto files = dated_files(dir);
  std::error_code ec;
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i], ec);
}

}  // namespace

struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
};

namespace {

class Facility {
 public:
  static Facility& get() {
    // Never destroyed: records may be written from other threads while the process exits.
    static Facility* facility = new Facility();
    return *facility;
  }

  void init(const fs::path& dir, std::shared_ptr<Clock> clock) {
    std::lock_guard lock(mu_);
    close_locked();
    clock_ = clock ? std::move(clock) : SystemClock::shared();
    std::error_code ec;
    (void)private_fs::create_dirs(dir);
    // Files of earlier runs (or of an older release) may still be readable by everyone.
    private_fs::tighten_entries(dir);
    dir_ = dir;
    const fs::path file = dir_ / kFileName;
    const auto size = fs::file_size(file, ec);
    if (!ec && size >= kMaxFileBytes) rotate_locked();
    prune_dated(dir_, kKeptDatedFiles);
    open_locked();
  }

  void close_file() {
    std::lock_guard lock(mu_);
    close_locked();
  }

  void set_stdout(bool enabled) {
    std::lock_guard lock(mu_);
    stdout_ = enabled;
  }

  void write(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu_);
    const UtcTime now = clock_ ? clock_->utc_now() : SystemClock().utc_now();
    std::string line = format_line(now, level, target, message);
    line.push_back('\n');
    if (stdout_) write_all(STDOUT_FILENO, line);
    if (fd_ >= 0) {
      if (size_ > 0 && size_ + line.size() > kMaxFileBytes) {
        rotate_locked();
        open_locked();
      }
      if (fd_ >= 0 && write_all(fd_, line)) size_ += line.size();
    }
    for (auto it = captures_.begin(); it != captures_.end();) {
      if (auto cap = it->lock()) {
        std::lock_guard cap_lock(cap->mu);
        cap->records.push_back(Record{level, std::string(target), std::string(message)});
        ++it;
      } else {
        it = captures_.erase(it);
      }
    }
  }

  void add_capture(const std::shared_ptr<Capture::Impl>& impl) {
    std::lock_guard lock(mu_);
    captures_.push_back(impl);
  }

 private:
  void close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  void open_locked() {
    close_locked();
    fd_ = ::open((dir_ / kFileName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }

  // Moves the current file to its dated name; the caller opens a new current file.
  void rotate_locked() {
    close_locked();
    const UtcTime now = clock_ ? clock_->utc_now() : SystemClock().utc_now();
    prune_dated(dir_, kKeptDatedFiles - 1);
    const fs::path dated =
        dir_ / fmt::format("{}{}{}", kDatedPrefix, timefmt::format_date_time(now, '-', '_', '-'), kDatedSuffix);
    std::error_code ec;
    if (fs::exists(dated, ec)) fs::rename(dated, fs::path(dated.string() + ".bak"), ec);
    fs::rename(dir_ / kFileName, dated, ec);
  }

  std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  fs::path dir_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  bool stdout_ = true;
  std::vector<std::weak_ptr<Capture::Impl>> captures_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(UtcTime t, Level level, std::string_view target, std::string_view message) {
  const std::string stamp = timefmt::format_date_time(t, '-', ' ', ':');  // "YYYY-MM-DD HH:MM:SS"
  std::string line = fmt::format("[{}][{}][{}][{}] ", std::string_view(stamp).substr(0, 10),
                                 std::string_view(stamp).substr(11), target, level_name(level));
  line.reserve(line.size() + message.size());
  // One record is one line: line breaks inside a message are written escaped.
  for (const char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line.push_back(c);
  }
  return line;
}

void init(const fs::path& log_dir, std::shared_ptr<Clock> clock) {
  Facility::get().init(log_dir, std::move(clock));
}

void close_file() {
  Facility::get().close_file();
}

void set_stdout(bool enabled) {
  Facility::get().set_stdout(enabled);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level < Level::Info) return;
  // Outside text reaches records in many places (a server's error body, a file name): every sink (and every
  // Capture) gets the record without the credentials it may carry, and as UTF-8, a byte that is none as "\xNN".
  const std::string clean = scrub::text(utf8::is_valid(message) ? message : utf8::escape_invalid(message));
  Facility::get().write(level, target, clean);
}

std::string escape(std::string_view outside_text) {
  std::string out;
  out.reserve(outside_text.size());
  for (const char ch : outside_text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(ch);
    }
  }
  return out;
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  Facility::get().add_capture(impl_);
}

Capture::~Capture() = default;

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& r : impl_->records)
    if (r.target == target) out.push_back(r.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->records.clear();
}

}  // namespace kelvaro::log
