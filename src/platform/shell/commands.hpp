#pragma once
// Commands invoked by the pages: one JSON argument object in, one JSON result or one rejection out.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvaro::shell {

// The page's promise, held by whoever answers the invocation. Copyable; any thread may answer, once: the first
// resolve/reject wins, later ones are ignored. When the last copy goes away unanswered, the page gets the rejection
// "command was dropped without an answer".
class Responder {
 public:
  // Values keep their object keys in the order they were set, so records reach the page as written.
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
  explicit Responder(Sink sink);
  void resolve(nlohmann::ordered_json value) const;
  // A plain-text rejection: the page's promise rejects with this string.
  void reject(std::string message) const;
  // An object rejection (for example {message, reason}): the page's promise rejects with this object.
  void reject_value(nlohmann::ordered_json value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string window;   // label of the calling window
  std::string command;  // e.g. "start_worker_timer", "cmd_get_client_prefs"
  nlohmann::json args;  // always an object (an absent argument object arrives as {})
};

// Called on the UI thread for every command call from a page that passed the shell's origin check. Returns whether
// `command` is one of the program's commands; when it returns false the shell rejects the call with
// "unknown command: {name}" (the responder is then unused). It must not block: longer work goes to a task that
// keeps a copy of the responder.
using CommandHandler = std::function<bool(const Invocation&, const Responder&)>;

}  // namespace kelvaro::shell
