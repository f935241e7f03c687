#pragma once
// The crash-report client: messages with a level, tags, extras and attachments, and capture of fatal errors
// (std::terminate and fatal signals). Capturing never fails towards the caller and never waits on the network: events
// are queued and delivered by the client's own thread. Every event passes the before-send step, which writes the
// audit record "SENTRY_EVENT id={} level={} kind={}", and is scrubbed of tokens, passwords and Authorization values.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::crash {

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);  // "debug", "info", "warning", "error", "fatal"

struct Attachment {
  std::string filename;
  std::string content_type = "text/plain";
  std::string data;
};

// What one captured message carries besides its text (the temporary scope of that one message).
struct Scope {
  std::map<std::string, std::string> tags;
  json::OrderedJson extras = json::OrderedJson::object();
  std::vector<Attachment> attachments;
  // How the service groups the event (empty: its default grouping).
  std::vector<std::string> fingerprint{};
};

// Public key (32 hex digits), ingest host (with port when given), project id (digits).
struct Dsn {
  std::string scheme;  // "https", or "http" for a loopback host only
  std::string public_key;
  std::string host;
  std::string project_id;
  std::string envelope_url() const;
};
// Errors: "invalid value for DSN".
[[nodiscard]] Result<Dsn> parse_dsn(std::string_view text);

// One frame of a stack. A list of frames runs from the outermost call to the innermost, as the service expects.
struct Frame {
  std::uintptr_t instruction_addr = 0;
  std::string function;           // the symbol, demangled, when the loader knows one
  std::string package;            // the file of the loaded module holding the address
  std::uintptr_t image_addr = 0;  // where that module is loaded (0: unknown)
};

// The frames of the calling thread, from its start down to the caller of this function.
std::vector<Frame> current_stack();

struct Exception {
  Exception(std::string type_, std::string value_, std::vector<Frame> stacktrace_ = {})
      : type(std::move(type_)), value(std::move(value_)), stacktrace(std::move(stacktrace_)) {}
  std::string type;
  std::string value;
  std::vector<Frame> stacktrace;  // fatal errors carry the stack of the thread that failed
};

// The event as it leaves the before-send step (tests look at it).
struct Event {
  std::string id;  // lower-case hyphenated UUID
  Level level = Level::Error;
  std::string message;
  std::vector<Exception> exceptions;
  Scope scope;
};
// "message" when there is no exception, else the type of the first one (which may be empty).
std::string event_kind(const Event& event);

// Removes tokens, passwords and Authorization values from outside text (log attachments, messages).
std::string scrub_text(std::string_view text);
// Makes a credential value known to the scrubber, so it is removed wherever it appears (the credential code calls it
// whenever it reads or stores a token pair). Thread-safe.
void add_secret(std::string_view secret);

class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  // Returns the event id. Thread-safe.
  virtual std::string capture_message(std::string_view message, Level level, const Scope& scope = {}) = 0;
  // Waits at most `timeout` until queued events have left. Thread-safe.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // False for the reporter of a process without a crash-report address: its messages go nowhere.
  virtual bool active() const { return true; }
};

struct ClientOptions {
  std::string release;  // "Kelvaro@1.0.33"
  std::string environment = "production";
  std::filesystem::path pending_dir;  // where fatal signals leave their report for the next start (may be empty)
  std::chrono::milliseconds request_timeout{10000};
};

// The real client: an envelope over HTTPS; proxies only from HTTP(S)_PROXY (either case).
std::shared_ptr<CrashReporter> make_client(const Dsn& dsn, ClientOptions options);

// A reporter that sends nothing (crash reporting off).
std::shared_ptr<CrashReporter> make_noop_reporter();

// Holds the client for the life of `run`; releasing it gives queued events at most 2 s to leave.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<CrashReporter> client) : client_(std::move(client)) {}
  Guard(Guard&&) = default;
  Guard& operator=(Guard&&) = default;
  ~Guard();

  // The reporter set-up hands to everything that reports: the client, or a no-op one when reporting is off.
  std::shared_ptr<CrashReporter> reporter() const;

 private:
  std::shared_ptr<CrashReporter> client_;
};

// Sets up crash reporting for the process: parses the DSN (an empty DSN means crash reporting is off), hooks
// std::terminate and the fatal signals to the client, and sends reports that fatal signals of an earlier run left
// in `options.pending_dir`. Fails with "invalid value for DSN".
[[nodiscard]] Result<Guard> init(std::string_view dsn, ClientOptions options);

// Captures a fatal error with the stack of the calling thread now and waits at most 2 s for it to leave (the
// terminate path and the program's fatal exits use it). Goes through the one process-wide hook `init` installed;
// nothing happens while reporting is off.
void capture_fatal(std::string_view type, std::string_view value);

}  // namespace kelvaro::crash
