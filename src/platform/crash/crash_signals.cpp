#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/base/private_fs.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash_detail.hpp"

namespace kelvaro::crash {

using detail::Client;
using detail::kMaxFrames;
using detail::kShutdownTimeout;

namespace {

std::mutex g_mu;
std::shared_ptr<Client> g_client;

// A loaded module as the signal handler writes it: its range and its file as a JSON string, quotes included.
struct SignalModule {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  char package[512] = {};
};

// What the signal handler needs, prepared while it is still safe to allocate.
struct SignalReport {
  char path[4096] = {};
  char head[2048] = {};  // the event up to the exception's value
  char tail[1024] = {};  // the rest of the event, from the end of the exception's value object
  // Where `head` holds the event's "YYYY-MM-DDTHH:MM:SS.ffffff" timestamp, rewritten when the signal arrives; 0 when
  // the event has none in that form.
  std::size_t timestamp_at = 0;
  bool armed = false;
  SignalModule modules[512];  // the modules loaded when crash reporting was set up
  int module_count = 0;
  void* frames[kMaxFrames] = {};
};
SignalReport g_signal_report;
std::atomic<bool> g_fatal_reported{false};
std::terminate_handler g_previous_terminate = nullptr;

void safe_write(int fd, const char* s) {
  std::size_t len = std::strlen(s);
  while (len > 0) {
    const ssize_t n = ::write(fd, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<std::size_t>(n);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void write_hex(int fd, std::uintptr_t value) {
  char buf[2 + 2 * sizeof value + 1];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  safe_write(fd, p);
}

// The frames of the thread the signal hit, outermost first, as addresses with the module each lies in; the
// handler's own frame is left out. backtrace() was called once at set-up, so it allocates nothing here.
void write_signal_frames(int fd) {
  const int n = ::backtrace(g_signal_report.frames, kMaxFrames);
  bool first = true;
  for (int i = n - 1; i >= 1; --i) {
    const auto addr = reinterpret_cast<std::uintptr_t>(g_signal_report.frames[i]);
    safe_write(fd, first ? "{\"instruction_addr\":\"" : ",{\"instruction_addr\":\"");
    first = false;
    write_hex(fd, addr);
    safe_write(fd, "\"");
    for (int m = 0; m < g_signal_report.module_count; ++m) {
      const SignalModule& mod = g_signal_report.modules[m];
      if (addr - 1 < mod.start || addr - 1 >= mod.end) continue;
      if (mod.package[0] != '\0') {
        safe_write(fd, ",\"package\":");
        safe_write(fd, mod.package);
      }
      safe_write(fd, ",\"image_addr\":\"");
      write_hex(fd, mod.start);
      safe_write(fd, "\"");
      break;
    }
    safe_write(fd, "}");
  }
}

void put_digits(char* at, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Async-signal-safe: the prepared event's timestamp becomes the moment of the signal (UTC, microseconds), written
// over the one taken at set-up. Plain arithmetic on clock_gettime; a year outside 1000..9999 leaves it as it was.
void stamp_signal_time() {
  if (g_signal_report.timestamp_at == 0) return;
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return;
  const long days = static_cast<long>(ts.tv_sec / 86400);
  const long secs = static_cast<long>(ts.tv_sec % 86400);
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
  const long z = days + 719468;
  const long era = z / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1000 || year > 9999) return;
  char* p = g_signal_report.head + g_signal_report.timestamp_at;
  put_digits(p, year, 4);
  put_digits(p + 5, month, 2);
  put_digits(p + 8, day, 2);
  put_digits(p + 11, secs / 3600, 2);
  put_digits(p + 14, secs / 60 % 60, 2);
  put_digits(p + 17, secs % 60, 2);
  put_digits(p + 20, ts.tv_nsec / 1000, 6);
}

// Async-signal-safe: writes the prepared report with the signal's name and the stack for the next start to send,
// then lets the signal take its default course.
void on_fatal_signal(int sig) {
  if (g_signal_report.armed && !g_fatal_reported.exchange(true)) {
    const int fd = ::open(g_signal_report.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      stamp_signal_time();
      safe_write(fd, g_signal_report.head);
      safe_write(fd, "fatal signal ");
      safe_write(fd, signal_name(sig));
      safe_write(fd, "\",\"stacktrace\":{\"frames\":[");
      write_signal_frames(fd);
      safe_write(fd, "]}");
      safe_write(fd, g_signal_report.tail);
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Where the digits of the event's timestamp begin in `head`, when it has the form the handler rewrites.
std::size_t timestamp_offset(const std::string& head) {
  static constexpr std::string_view key = "\"timestamp\":\"";
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddddd";
  const auto at = head.find(key);
  if (at == std::string::npos) return 0;
  const std::size_t start = at + key.size();
  if (head.size() < start + shape.size()) return 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = head[start + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return 0;
  }
  return start;
}

void arm_signal_report(Client& client, const std::filesystem::path& dir) {
  if (dir.empty()) return;
  if (!private_fs::create_dirs(dir)) return;
  const std::string id = uuid::new_v4();
  Event e;
  e.id = id;
  e.level = Level::Fatal;
  e.exceptions.push_back({"panic", "\x01"});
  std::string body = client.event_json(e);
  const auto mark = body.find("\\u0001");
  if (mark == std::string::npos) return;
  const std::string file = (dir / (id + ".json")).string();
  const std::string head = body.substr(0, mark);
  // The handler closes the value's string itself and adds the stack after it.
  if (body.compare(mark + 6, 1, "\"") != 0) return;
  const std::string tail = body.substr(mark + 7);
  if (file.size() >= sizeof g_signal_report.path || head.size() >= sizeof g_signal_report.head ||
      tail.size() >= sizeof g_signal_report.tail) {
    return;
  }
  std::memcpy(g_signal_report.path, file.c_str(), file.size() + 1);
  std::memcpy(g_signal_report.head, head.c_str(), head.size() + 1);
  g_signal_report.timestamp_at = timestamp_offset(head);
  std::memcpy(g_signal_report.tail, tail.c_str(), tail.size() + 1);
  int count = 0;
  for (const detail::Module& m : detail::loaded_modules()) {
    if (count == static_cast<int>(std::size(g_signal_report.modules))) break;
    SignalModule& slot = g_signal_report.modules[count++];
    slot.start = m.start;
    slot.end = m.end;
    const std::string package = json::dump(json::OrderedJson(m.file));
    if (!m.file.empty() && package.size() < sizeof slot.package)
      std::memcpy(slot.package, package.c_str(), package.size() + 1);
  }
  g_signal_report.module_count = count;
  // The first call loads the unwinder, which allocates: do it now rather than inside the handler.
  void* probe[1];
  (void)::backtrace(probe, 1);
  g_signal_report.armed = true;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// Reports a fatal signal left by an earlier run: each file is one event body named by its id.
void send_pending(Client& client, const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto path = it->path();
    if (path.extension() != ".json" || !it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::error_code rm;
    std::filesystem::remove(path, rm);
    const std::string id = path.stem().string();
    if (!uuid::is_hyphenated(id) || ss.str().empty()) continue;
    client.submit_raw(id, Level::Fatal, "panic", ss.str());
  }
}

void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  safe_write(2, "fatal error: ");
  safe_write(2, what.c_str());
  safe_write(2, "\n");
  capture_fatal("panic", what);
  std::abort();
}

}  // namespace

namespace detail {

std::shared_ptr<Client> fatal_client() {
  std::lock_guard lock(g_mu);
  return g_client;
}

void install_fatal_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_mu);
  g_client = std::move(client);
}

}  // namespace detail

Result<Guard> init(std::string_view dsn_text, ClientOptions options) {
  if (dsn_text.empty()) return Guard{};  // a build without a crash-report service
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) return tl::unexpected(dsn.error());
  const auto pending = options.pending_dir;
  auto client = std::make_shared<Client>(*dsn, std::move(options));
  detail::install_fatal_client(client);
  send_pending(*client, pending);
  arm_signal_report(*client, pending);
  g_previous_terminate = std::set_terminate(on_terminate);
  return Guard(client);
}

void capture_fatal(std::string_view type, std::string_view value) {
  const std::shared_ptr<Client> client = detail::fatal_client();
  if (!client || g_fatal_reported.exchange(true)) return;
  client->capture_exception(std::string(type), std::string(value), Level::Fatal, current_stack());
  client->flush(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTimeout));
}

}  // namespace kelvaro::crash
