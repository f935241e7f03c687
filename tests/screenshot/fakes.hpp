#pragma once
// Recording fakes of the crash reporter and the event sink for the screenshot tests.
#include <mutex>
#include <string>
#include <vector>

#include "platform/crash/crash.hpp"
#include "platform/shell/events.hpp"

namespace kelvaro::screenshot::test {

class RecordingReporter final : public crash::CrashReporter {
 public:
  struct Message {
    std::string text;
    crash::Level level;
  };
  std::string capture_message(std::string_view message, crash::Level level, const crash::Scope&) override {
    std::lock_guard lock(mu_);
    messages_.push_back({std::string(message), level});
    return "00000000-0000-4000-8000-000000000000";
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::vector<Message> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.text);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

class RecordingEvents final : public shell::EventSink {
 public:
  struct Emitted {
    std::string window;  // "*" for all windows
    std::string event;
    nlohmann::ordered_json payload;
    // The payload as the shell hands it to the page.
    std::string text() const { return shell::payload_text(payload); }
  };
  Result<void> emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({"*", std::string(event), payload});
    return {};
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(label), std::string(event), payload});
    return {};
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : emitted()) out.push_back(e.event);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

}  // namespace kelvaro::screenshot::test
