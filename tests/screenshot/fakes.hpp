#pragma once
// A recording fake of the crash reporter for the screenshot tests, and the shared event sink.
#include <mutex>
#include <string>
#include <vector>

#include "platform/crash/crash.hpp"
#include "shell_fakes.hpp"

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

using kelvaro::test::FakeEventSink;

}  // namespace kelvaro::screenshot::test
