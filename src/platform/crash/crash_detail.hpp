#pragma once
// What the crash-report client's parts share inside the library: event bodies and envelopes (crash_event.cpp), the
// delivering client (crash_transport.cpp) and the fatal-error hooks (crash_signals.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::crash::detail {

inline constexpr auto kShutdownTimeout = std::chrono::seconds(2);
inline constexpr int kMaxFrames = 128;

// A loaded module: the address range of its segments and its file.
struct Module {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string file;
};
std::vector<Module> loaded_modules();

// What every event of one client carries besides its own fields.
struct EventContext {
  std::string release;
  std::string environment;
  std::string server_name;
  json::OrderedJson contexts;
};
EventContext event_context(const ClientOptions& options);

// The scrubbed event body as the service takes it.
std::string event_json(const Event& event, const EventContext& context);

struct Envelope {
  std::string id;
  std::string body;
};

// One event and its attachments as an envelope: a header line, then an item header and payload per item.
std::string build_envelope(const std::string& event_json, const std::string& event_id, const Dsn& dsn,
                           const std::vector<Attachment>& attachments);

// Whether a key's name marks a credential ("token", "password", "authorization", ... in any letter case).
bool sensitive_key(std::string_view key);

void write_before_send_audit(const std::string& id, Level level, const std::string& kind);

// The real client: events are queued by the capturing thread and delivered by the client's own thread.
class Client final : public CrashReporter, public std::enable_shared_from_this<Client> {
 public:
  Client(Dsn dsn, ClientOptions options);
  ~Client() override;

  std::string capture_message(std::string_view message, Level level, const Scope& scope) override;
  void capture_exception(const std::string& type, const std::string& value, Level level, std::vector<Frame> stack);
  // A report a fatal signal left on disk: it is already an event body.
  void submit_raw(std::string id, Level level, std::string kind, std::string event_json);
  bool flush(std::chrono::milliseconds timeout) override;
  std::string event_json(const Event& e) const { return detail::event_json(e, context_); }

 private:
  void submit(Event e);
  void enqueue(Envelope env);
  void run();
  void send(const Envelope& env);

  Dsn dsn_;
  ClientOptions options_;
  EventContext context_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Envelope> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// The one process-wide hook: the real client, for the terminate and fatal-signal paths (null while reporting is
// off). Installed by init.
std::shared_ptr<Client> fatal_client();
void install_fatal_client(std::shared_ptr<Client> client);

}  // namespace kelvaro::crash::detail
