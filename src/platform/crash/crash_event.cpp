#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/base/audit.hpp"
#include "platform/base/scrub.hpp"
#include "platform/base/time.hpp"
#include "platform/crash/crash_detail.hpp"

namespace kelvaro::crash {

// The scrubber itself lives with the logging facility, which scrubs every record with it.
std::string scrub_text(std::string_view text) {
  return scrub::text(text);
}

void add_secret(std::string_view secret) {
  scrub::add_secret(secret);
}

bool detail::sensitive_key(std::string_view key) {
  return scrub::sensitive_key(key);
}

using detail::kMaxFrames;
using detail::Module;

namespace {

std::string hex_address(std::uintptr_t value) {
  return fmt::format("{:#x}", value);
}

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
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

void scrub_json(json::OrderedJson& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (detail::sensitive_key(it.key()) && !it.value().is_null()) {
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

}  // namespace

namespace detail {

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

EventContext event_context(const ClientOptions& options) {
  return {options.release, options.environment, host_name(), contexts()};
}

std::string event_json(const Event& e, const EventContext& context) {
  json::OrderedJson j;
  j["event_id"] = compact_id(e.id);
  j["timestamp"] = timefmt::rfc3339_full(std::chrono::system_clock::now());
  j["platform"] = "native";
  j["level"] = std::string(level_name(e.level));
  j["release"] = context.release;
  j["environment"] = context.environment;
  j["server_name"] = context.server_name;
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
  if (!e.scope.fingerprint.empty()) j["fingerprint"] = e.scope.fingerprint;
  j["contexts"] = context.contexts;
  scrub_json(j);
  // Outside text need not be UTF-8: such bytes are written as U+FFFD rather than failing the report.
  return json::dump(j);
}

// One event and its attachments as an envelope: a header line, then an item header and payload per item.
std::string build_envelope(const std::string& event_json, const std::string& event_id, const Dsn& dsn,
                           const std::vector<Attachment>& attachments) {
  std::string out;
  json::OrderedJson header;
  header["event_id"] = compact_id(event_id);
  header["sent_at"] = timefmt::rfc3339_full(std::chrono::system_clock::now());
  header["dsn"] = fmt::format("{}://{}@{}/{}", dsn.scheme, dsn.public_key, dsn.host, dsn.project_id);
  out += json::dump(header) + "\n";
  json::OrderedJson item;
  item["type"] = "event";
  item["length"] = event_json.size();
  out += json::dump(item) + "\n" + event_json + "\n";
  for (const auto& a : attachments) {
    const std::string data = scrub_text(a.data);
    json::OrderedJson ah;
    ah["type"] = "attachment";
    ah["length"] = data.size();
    ah["filename"] = a.filename;
    ah["content_type"] = a.content_type;
    out += json::dump(ah) + "\n" + data + "\n";
  }
  return out;
}

void write_before_send_audit(const std::string& id, Level level, const std::string& kind) {
  audit::crash_report_event(id, level_name(level), kind);
}

}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project_id);
}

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
  const auto modules = detail::loaded_modules();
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

}  // namespace kelvaro::crash
