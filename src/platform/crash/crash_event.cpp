#include "platform/crash/crash.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/base/private_fs.hpp"
#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace kelvaro::crash {

namespace {

constexpr std::size_t kQueueLimit = 100;
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
constexpr int kMaxFrames = 128;

std::string hex_address(std::uintptr_t value) {
  return fmt::format("{:#x}", value);
}

// A loaded module: the address range of its segments and its file.
struct Module {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string file;
};

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        std::uintptr_t lo = UINTPTR_MAX, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
          hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
        }
        if (hi == 0) return 0;
        // The executable itself comes without a name.
        std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : executable_path();
        static_cast<std::vector<Module>*>(data)->push_back({info->dlpi_addr + lo, info->dlpi_addr + hi, file});
        return 0;
      },
      &modules);
  return modules;
}

std::string demangled(const char* symbol) {
  int status = 0;
  char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : symbol;
  std::free(plain);
  return out;
}

bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  const auto colon = host.rfind(':');
  const auto name = host.substr(0, colon == std::string_view::npos || host.front() == '[' ? host.size() : colon);
  return name == "127.0.0.1" || name == "localhost" || name.starts_with("[::1]");
}

bool sensitive_key(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"token", "password", "passwd", "secret", "authorization", "cookie", "api_key", "apikey"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

void scrub_json(json::OrderedJson& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (sensitive_key(it.key()) && !it.value().is_null()) {
        it.value() = "[Filtered]";
      } else {
        scrub_json(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) scrub_json(v);
  } else if (j.is_string()) {
    j = scrub_text(j.get<std::string>());
  }
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

json::OrderedJson contexts() {
  json::OrderedJson c;
  struct utsname u {};
  if (::uname(&u) == 0) {
    c["os"] = {{"name", "Linux"}, {"version", u.release}, {"kernel_version", u.version}};
    c["device"] = {{"arch", u.machine}};
  } else {
    c["os"] = {{"name", "Linux"}};
  }
  c["runtime"] = {{"name", "c++"}, {"version", std::to_string(__cplusplus)}};
  return c;
}

std::string compact_id(const std::string& hyphenated) {
  std::string out;
  for (char c : hyphenated) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

struct Envelope {
  std::string id;
  std::string body;
};

// One event and its attachments as an envelope: a header line, then an item header and payload per item.
std::string build_envelope(const std::string& event_json, const std::string& event_id, const Dsn& dsn,
                           const std::vector<Attachment>& attachments) {
  std::string out;
  json::OrderedJson header;
  header["event_id"] = compact_id(event_id);
  header["sent_at"] = timefmt::rfc3339_full(std::chrono::system_clock::now());
  header["dsn"] = fmt::format("{}://{}@{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.project_id);
  out += header.dump() + "\n";
  json::OrderedJson item;
  item["type"] = "event";
  item["length"] = event_json.size();
  out += item.dump() + "\n" + event_json + "\n";
  for (const auto& a : attachments) {
    const std::string data = scrub_text(a.data);
    json::OrderedJson ah;
    ah["type"] = "attachment";
    ah["length"] = data.size();
    ah["filename"] = a.filename;
    ah["content_type"] = a.content_type;
    out += ah.dump() + "\n" + data + "\n";
  }
  return out;
}

void write_before_send_audit(const std::string& id, Level level, const std::string& kind) {
  log::info("audit", "SENTRY_EVENT id={} level={} kind={}", id, level_name(level), kind);
}

std::string proxy_from_env(bool https) {
  auto get = [](const char* upper, const char* lower) -> std::string {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
  };
  const std::string http = get("HTTP_PROXY", "http_proxy");
  if (!https) return http;
  const std::string secure = get("HTTPS_PROXY", "https_proxy");
  return secure.empty() ? http : secure;
}

size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

class Client final : public CrashReporter, public std::enable_shared_from_this<Client> {
 public:
  Client(Dsn dsn, ClientOptions options) : dsn_(std::move(dsn)), options_(std::move(options)) {
    server_name_ = host_name();
    contexts_ = contexts();
    worker_ = std::thread([this] { run(); });
  }

  ~Client() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  std::string capture_message(std::string_view message, Level level, const Scope& scope) override {
    Event e;
    e.id = uuid::new_v4();
    e.level = level;
    e.message = std::string(message);
    e.scope = scope;
    std::string id = e.id;
    submit(std::move(e));
    return id;
  }

  void capture_exception(const std::string& type, const std::string& value, Level level, std::vector<Frame> stack) {
    Event e;
    e.id = uuid::new_v4();
    e.level = level;
    e.exceptions.push_back({type, value, std::move(stack)});
    submit(std::move(e));
  }

  // A report a fatal signal left on disk: it is already an event body.
  void submit_raw(std::string id, Level level, std::string kind, std::string event_json) {
    write_before_send_audit(id, level, kind);
    enqueue({id, build_envelope(event_json, id, dsn_, {})});
  }

  bool flush(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
  }

  std::string event_json(const Event& e) const {
    json::OrderedJson j;
    j["event_id"] = compact_id(e.id);
    j["timestamp"] = timefmt::rfc3339_full(std::chrono::system_clock::now());
    j["platform"] = "native";
    j["level"] = std::string(level_name(e.level));
    j["release"] = options_.release;
    j["environment"] = options_.environment;
    j["server_name"] = server_name_;
    if (!e.message.empty()) j["message"] = {{"formatted", e.message}};
    if (!e.exceptions.empty()) {
      json::OrderedJson values = json::OrderedJson::array();
      for (const auto& x : e.exceptions) {
        json::OrderedJson value;
        value["type"] = x.type;
        value["value"] = x.value;
        if (!x.stacktrace.empty()) {
          json::OrderedJson frames = json::OrderedJson::array();
          for (const auto& f : x.stacktrace) {
            json::OrderedJson frame;
            frame["instruction_addr"] = hex_address(f.instruction_addr);
            if (!f.function.empty()) frame["function"] = f.function;
            if (!f.package.empty()) frame["package"] = f.package;
            if (f.image_addr != 0) frame["image_addr"] = hex_address(f.image_addr);
            frames.push_back(std::move(frame));
          }
          value["stacktrace"] = {{"frames", std::move(frames)}};
        }
        values.push_back(std::move(value));
      }
      j["exception"] = {{"values", values}};
    }
    if (!e.scope.tags.empty()) {
      json::OrderedJson tags = json::OrderedJson::object();
      for (const auto& [k, v] : e.scope.tags) tags[k] = v;
      j["tags"] = tags;
    }
    if (!e.scope.extras.empty()) j["extra"] = e.scope.extras;
    j["contexts"] = contexts_;
    scrub_json(j);
    return j.dump();
  }

 private:
  void submit(Event e) {
    // The before-send step runs on the capturing thread, before the event is queued.
    write_before_send_audit(e.id, e.level, event_kind(e));
    enqueue({e.id, build_envelope(event_json(e), e.id, dsn_, e.scope.attachments)});
  }

  void enqueue(Envelope env) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueLimit) return;  // full queue: the event is dropped, as the network would
      queue_.push_back(std::move(env));
    }
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      Envelope env;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        env = std::move(queue_.front());
        queue_.pop_front();
        ++in_flight_;
      }
      send(env);
      {
        std::lock_guard lock(mu_);
        --in_flight_;
      }
      idle_cv_.notify_all();
    }
  }

  void send(const Envelope& env) {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    const std::string url = dsn_.envelope_url();
    const std::string auth = fmt::format(
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client=kelvaro-crash/1.0", dsn_.public_key);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    const std::string proxy = proxy_from_env(dsn_.scheme == "https");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, env.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(env.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    // Only the standard proxy variables count; an empty value switches libcurl's own environment lookup off.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, dsn_.scheme == "https" ? "https" : "http");
    curl_easy_perform(curl);  // delivery failures are the service's concern, not the program's
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }

  Dsn dsn_;
  ClientOptions options_;
  std::string server_name_;
  json::OrderedJson contexts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Envelope> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

class NoopReporter final : public CrashReporter {
 public:
  std::string capture_message(std::string_view, Level, const Scope&) override { return uuid::new_v4(); }
  bool flush(std::chrono::milliseconds) override { return true; }
};

std::mutex g_mu;
std::shared_ptr<CrashReporter> g_reporter;
std::mutex g_secrets_mu;
std::deque<std::string> g_secrets;  // the newest few token values, scrubbed wherever they appear
constexpr std::size_t kSecretsKept = 16;

std::vector<std::string> known_secrets() {
  std::lock_guard lock(g_secrets_mu);
  return {g_secrets.begin(), g_secrets.end()};
}
std::shared_ptr<Client> g_client;  // the real client, when set up, for the fatal paths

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
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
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

// Async-signal-safe: writes the prepared report with the signal's name and the stack for the next start to send,
// then lets the signal take its default course.
void on_fatal_signal(int sig) {
  if (g_signal_report.armed && !g_fatal_reported.exchange(true)) {
    const int fd = ::open(g_signal_report.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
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
  std::memcpy(g_signal_report.tail, tail.c_str(), tail.size() + 1);
  int count = 0;
  for (const Module& m : loaded_modules()) {
    if (count == static_cast<int>(std::size(g_signal_report.modules))) break;
    SignalModule& slot = g_signal_report.modules[count++];
    slot.start = m.start;
    slot.end = m.end;
    const std::string package = json::OrderedJson(m.file).dump();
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
    if (!uuid::is_valid(id) || ss.str().empty()) continue;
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

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

std::string Dsn::envelope_url() const { return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id); }

Result<Dsn> parse_dsn(std::string_view text) {
  const auto bad = [] { return fail("invalid value for DSN"); };
  Dsn d;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad();
  d.scheme = std::string(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return bad();
  d.public_key = std::string(rest.substr(0, at));
  rest = rest.substr(at + 1);
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return bad();
  d.host = std::string(rest.substr(0, slash));
  d.project_id = std::string(rest.substr(slash + 1));
  if (d.public_key.size() != 32 || !is_hex(d.public_key) || !is_digits(d.project_id) || d.host.empty() ||
      d.host.find('/') != std::string::npos || d.host.find_first_of(" \t\r\n@?#") != std::string::npos) {
    return bad();
  }
  // Reports go over TLS; plain http is accepted for a loopback service only (tests and local development).
  if (!(d.scheme == "https" || (d.scheme == "http" && is_loopback_host(d.host)))) return bad();
  return d;
}

[[gnu::noinline]] std::vector<Frame> current_stack() {
  void* addresses[kMaxFrames];
  const int n = ::backtrace(addresses, kMaxFrames);
  const auto modules = loaded_modules();
  std::vector<Frame> frames;
  // Frame 0 is this function.
  for (int i = n - 1; i >= 1; --i) {
    Frame f;
    f.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[i]);
    // A return address: the call lies just before it, and after a call that never returns the address may already
    // be past the end of the calling function.
    const std::uintptr_t call = f.instruction_addr - 1;
    for (const auto& m : modules) {
      if (call < m.start || call >= m.end) continue;
      f.package = m.file;
      f.image_addr = m.start;
      break;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(call), &info) != 0 && info.dli_sname) f.function = demangled(info.dli_sname);
    frames.push_back(std::move(f));
  }
  return frames;
}

std::string event_kind(const Event& event) {
  if (event.exceptions.empty()) return "message";
  return event.exceptions.front().type;
}

std::string scrub_text(std::string_view text) {
  // Authorization values are a scheme and a credential; other secrets appear as key=value or "key":"value".
  static const std::regex bearer(R"(\b(Bearer|bearer|BEARER|Basic|basic)\s+[A-Za-z0-9._~+/=-]+)");
  static const std::regex keyed(
      R"re(("?(?:access_token|refresh_token|accessToken|refreshToken|token|password)"?\s*[:=]\s*)("[^"]*"|[^\s,&}"]+))re");
  const auto secrets = known_secrets();
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)");
  // Line by line: std::regex recurses per character, so it is never given a whole log file at once.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    if (line.size() <= 16384) {
      line = std::regex_replace(line, bearer, "$1 [Filtered]");
      line = std::regex_replace(line, keyed, "$1\"[Filtered]\"");
      line = std::regex_replace(line, jwt, "[Filtered]");
      for (const auto& secret : secrets) {
        for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) {
          line.replace(at, secret.size(), "[Filtered]");
        }
      }
    } else if (line.find("Bearer") != std::string::npos || line.find("token") != std::string::npos ||
               line.find("eyJ") != std::string::npos) {
      line = "[line withheld: too long to scrub]";
    }
    out += line;
    if (nl < text.size()) out += '\n';
    pos = nl + 1;
  }
  return out;
}

void add_secret(std::string_view secret) {
  if (secret.size() < 6) return;  // too short to be a credential; would scrub ordinary words
  std::lock_guard lock(g_secrets_mu);
  for (const auto& s : g_secrets) {
    if (s == secret) return;
  }
  g_secrets.emplace_back(secret);
  if (g_secrets.size() > kSecretsKept) g_secrets.pop_front();
}

void set_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(g_mu);
  g_reporter = std::move(reporter);
}

std::shared_ptr<CrashReporter> reporter() {
  std::lock_guard lock(g_mu);
  if (!g_reporter) g_reporter = std::make_shared<NoopReporter>();
  return g_reporter;
}

std::shared_ptr<CrashReporter> make_client(const Dsn& dsn, ClientOptions options) {
  return std::make_shared<Client>(dsn, std::move(options));
}

Guard::~Guard() {
  if (client_) client_->flush(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTimeout));
}

Result<Guard> init(std::string_view dsn_text, ClientOptions options) {
  if (dsn_text.empty()) return Guard{};  // a build without a crash-report service
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) return tl::unexpected(dsn.error());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto pending = options.pending_dir;
  auto client = std::make_shared<Client>(*dsn, std::move(options));
  {
    std::lock_guard lock(g_mu);
    g_reporter = client;
    g_client = client;
  }
  send_pending(*client, pending);
  arm_signal_report(*client, pending);
  g_previous_terminate = std::set_terminate(on_terminate);
  return Guard(client);
}

void capture_fatal(std::string_view type, std::string_view value) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(g_mu);
    client = g_client;
  }
  if (!client || g_fatal_reported.exchange(true)) return;
  client->capture_exception(std::string(type), std::string(value), Level::Fatal, current_stack());
  client->flush(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTimeout));
}

}  // namespace kelvaro::crash
