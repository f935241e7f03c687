#include "app_tracker/helper_source.hpp"
#include "app_tracker/wayland_source.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_tracker/helper_protocol.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crash/crash.hpp"

extern char** environ;

namespace kelvaro::app_tracker {
namespace {

constexpr std::string_view kHelperSourceTarget = "kelvaro_lib::app_tracker::helper_source";
constexpr std::string_view kSamplerTarget = "kelvaro_lib::app_tracker::os_sampler";

// Lines from one helper's reader thread to the asker. Unbounded; the reader ends once the asker has gone.
class LineChannel {
 public:
  enum class Status { Line, Deadline, Closed };

  // Reader side. Returns false once the receiving side has gone.
  bool send(std::string line) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    lines_.push_back(std::move(line));
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Asker side.
  Status receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; })) return Status::Deadline;
    if (lines_.empty()) return Status::Closed;
    out = std::move(lines_.front());
    lines_.pop_front();
    return Status::Line;
  }
  // Drops lines that arrived outside an exchange, so an answer always belongs to the request just written.
  std::size_t drain() {
    std::lock_guard lock(mu_);
    const std::size_t n = lines_.size();
    lines_.clear();
    return n;
  }
  void receiver_gone() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The "helper-reader" body: reads the helper's output line by line (8192-byte reads) until the end of output, a
// read error, a line that is not UTF-8 or the asker leaving. A line longer than the cap is passed on as an empty
// (unusable) line and ends reading.
void read_lines(int fd, const std::shared_ptr<LineChannel>& channel) {
  std::string pending;
  char buf[8192];
  bool go_on = true;
  while (go_on) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (go_on && !chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      pending.append(chunk.substr(0, nl));
      if (pending.size() > kMaxHelperLine + 1) {  // +1: a carriage return before the line feed
        channel->send(std::string());
        go_on = false;
        break;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (pending.size() > kMaxHelperLine) {
        channel->send(std::string());
        go_on = false;
        break;
      }
      if (!utf8::is_valid(pending) || !channel->send(std::move(pending))) go_on = false;
      pending.clear();
    }
  }
  ::close(fd);
  channel->close();
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string errno_text(int e) {
  return std::system_category().message(e);
}

}  // namespace

std::chrono::seconds helper_backoff(std::uint32_t failures) {
  if (failures < 3) return std::chrono::seconds(0);
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 3, 16);
  const std::uint64_t secs = 5ULL << exponent;
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 60));
}

void ignore_sigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

struct HelperSampleSource::Running {
  std::shared_ptr<LineChannel> lines;
  MonoTime started_at;
  pid_t pid = -1;
  int stdin_fd = -1;

  ~Running() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (lines) lines->receiver_gone();
  }
};

HelperSampleSource::HelperSampleSource(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock::shared();
  ignore_sigpipe();
}

HelperSampleSource::~HelperSampleSource() = default;

std::optional<pid_t> HelperSampleSource::pid() const {
  if (!running_) return std::nullopt;
  return running_->pid;
}

bool HelperSampleSource::spawn() {
  const std::string path = options_.helper_path.string();
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    record_failure("no pipes");
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    log::warn(kHelperSourceTarget, "[helper] cannot start {}: {}", log::escape(path), errno_text(rc));
    record_failure("cannot start");
    return false;
  }

  auto channel = std::make_shared<LineChannel>();
  const int stdout_fd = out_pipe[0];
  try {
    std::thread([stdout_fd, channel] {
      pthread_setname_np(pthread_self(), "helper-reader");
      read_lines(stdout_fd, channel);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kHelperSourceTarget, "[helper] cannot start reader thread: {}", e.what());
    ::close(in_pipe[1]);
    ::close(stdout_fd);
    kill_and_reap(pid);
    record_failure("no reader thread");
    return false;
  }

  log::info(kHelperSourceTarget, "[helper] started pid={}", pid);
  running_ = std::make_unique<Running>();
  running_->lines = std::move(channel);
  running_->started_at = options_.clock->mono_now();
  running_->pid = pid;
  running_->stdin_fd = in_pipe[1];
  return true;
}

void HelperSampleSource::bury(const std::string& reason) {
  std::unique_ptr<Running> helper = std::move(running_);
  if (!helper) {
    record_failure(reason);
    return;
  }
  const auto lived = options_.clock->mono_now() - helper->started_at;
  const auto lived_secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(lived).count());
  kill_and_reap(helper->pid);
  if (lived_secs >= 300) failures_ = 0;  // only helpers that die young count as consecutive failures
  log::info(kHelperSourceTarget, "[helper] died after {}s ({})", lived_secs, reason);
  helper.reset();  // closes its standard input and lets its reader thread end
  record_failure(reason);
}

void HelperSampleSource::record_failure(const std::string& reason) {
  if (failures_ != UINT32_MAX) ++failures_;
  if (failures_ == 3 && options_.crash_message) {
    options_.crash_message("OS-sampling helper failed " + std::to_string(failures_) + " times in a row (" + reason +
                           ")");
  }
  if (failures_ >= 3) {
    retry_after_ = options_.clock->mono_now() + helper_backoff(failures_);
  } else {
    retry_after_.reset();
  }
}

SourceOutcome HelperSampleSource::sample() {
  const auto failed = tl::unexpected(SourceFailure{});
  if (!running_) {
    if (retry_after_ && options_.clock->mono_now() < *retry_after_) return failed;
    if (!spawn()) return failed;
  }

  running_->lines->drain();
  if (!write_all(running_->stdin_fd, sample_request_line())) {
    bury("pipe closed while asking");
    return failed;
  }

  std::string line;
  switch (running_->lines->receive(line, std::chrono::steady_clock::now() + options_.answer_deadline)) {
    case LineChannel::Status::Deadline:
      bury("no answer within the deadline");
      return failed;
    case LineChannel::Status::Closed:
      bury("stdout closed");
      return failed;
    case LineChannel::Status::Line:
      break;
  }

  auto response = parse_response(line);
  if (!response || response->v != kHelperProtocolVersion || (!response->window && !response->error)) {
    bury("unusable answer");
    return failed;
  }
  if (!response->window) return failed;  // the helper could not tell; it stays and nothing is counted
  failures_ = 0;
  retry_after_.reset();
  return OsSample{std::move(response->window->app), std::move(response->window->title), std::move(response->url)};
}

std::optional<OsSampler> spawn_sampler(SamplerChoice choice) {
  OsSampler::MakeSource in_process = choice.in_process;
  if (!choice.crash_message && choice.reporter) {
    choice.crash_message = [reporter = choice.reporter](const std::string& m) {
      reporter->capture_message(m, crash::Level::Warning);
    };
  }
  if (!in_process) {
    // In a Wayland session the compositor names the native windows that X11 cannot see.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
      in_process = []() -> std::unique_ptr<SampleSource> { return std::make_unique<WaylandSampleSource>(); };
    } else {
      in_process = [] { return std::make_unique<RealSampleSource>(); };
    }
  }

  const char* wanted = std::getenv("KELVARO_OS_HELPER");
  if (wanted == nullptr || std::string_view(wanted) != "1") {
    return OsSampler::spawn_with(std::move(in_process), kSampleReplyTime, choice.reporter);
  }

  std::filesystem::path helper;
  std::error_code ec;
  std::filesystem::path dir;
  if (choice.executable_dir) {
    dir = *choice.executable_dir;
  } else {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) dir = exe.parent_path();
  }
  if (!dir.empty()) helper = dir / "kelvaro-helper";
  const bool found = !helper.empty() && std::filesystem::exists(std::filesystem::status(helper, ec)) && !ec;
  if (!found) {
    log::warn(kSamplerTarget, "[app_tracker] helper requested but not found ({}) — sampling in process",
              log::escape(helper.string()));
    return OsSampler::spawn_with(std::move(in_process), kSampleReplyTime, choice.reporter);
  }
  log::info(kSamplerTarget, "[app_tracker] sampling out of process: {}", log::escape(helper.string()));
  HelperSampleSource::Options options{helper, choice.clock, choice.crash_message, kHelperAnswerDeadline};
  return OsSampler::spawn_with([options] { return std::make_unique<HelperSampleSource>(options); }, kSampleReplyTime,
                               choice.reporter);
}

}  // namespace kelvaro::app_tracker
