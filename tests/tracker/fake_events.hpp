#pragma once
// An EventSink that records what it was given.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/events.hpp"

namespace kelvaro::test {

struct RecordedEvent {
  std::string target;  // "*" for all windows
  std::string name;
  nlohmann::ordered_json payload;
  // The payload as the shell hands it to the page.
  std::string text() const { return shell::payload_text(payload); }
};

class RecordingEvents final : public shell::EventSink {
 public:
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({"*", std::string(event), payload});
    return {};
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
    return {};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (auto& e : names()) n += e == name ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kelvaro::test
