#include "platform/shell/commands.hpp"

#include <atomic>

namespace kelvaro::shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  bool take() { return !answered.exchange(true); }
  ~State() {
    if (take() && sink) sink(false, "command was dropped without an answer");
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(nlohmann::ordered_json value) const {
  if (state_->take()) state_->sink(true, std::move(value));
}

void Responder::reject(std::string message) const {
  if (state_->take()) state_->sink(false, nlohmann::ordered_json(std::move(message)));
}

void Responder::reject_value(nlohmann::ordered_json value) const {
  if (state_->take()) state_->sink(false, std::move(value));
}

bool Responder::answered() const {
  return state_->answered.load();
}

}  // namespace kelvaro::shell
