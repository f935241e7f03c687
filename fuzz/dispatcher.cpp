// The pages' command dispatcher: the argument readers of every command that takes arguments, over a program whose
// shell is faked and whose store is not open, so each call ends in its answer without touching anything outside.
// Every call must get its one answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "api/root.hpp"
#include "app/app_handle.hpp"
#include "fake_app.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "program/dispatcher.hpp"

using namespace kelvaro;

namespace {

constexpr auto kCommands = std::to_array<std::string_view>({
    "cmd_login",
    "cmd_logout",
    "cmd_apply_project_settings",
    "start_worker_timer",
    "cmd_resume_after_idle",
    "cmd_update_tray_status",
    "cmd_get_preference",
    "cmd_set_preference",
    "cmd_add_note",
    "cmd_list_session_notes",
    "cmd_open_notes_window",
    "cmd_set_ui_prefs",
    "cmd_set_compact_mode",
    "cmd_get_current_user",
});

struct World {
  World() {
    log::set_stdout(false);
    std::filesystem::create_directories(dir);
    program.app = fake.app;
    // Nobody listens there: a call that reached the server fails at once.
    program.app.registry->api_root.set(*api::ApiRoot::loopback(1));
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvaro-fuzz-dispatcher-" + std::to_string(::getpid()));
  test::FakeApp fake{dir};
  program::Program program;
};

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;  // lives as long as the process: tasks may still hold it
  FuzzedDataProvider in(data, size);
  const auto command = kCommands[in.ConsumeIntegralInRange<std::size_t>(0, kCommands.size() - 1)];
  auto parsed = json::parse_strict(in.ConsumeRemainingBytesAsString());
  if (!parsed || !parsed->is_object()) return 0;
  auto answer = std::make_shared<Answer>();
  shell::Responder reply([answer](bool, nlohmann::ordered_json) {
    std::lock_guard lock(answer->mu);
    ++answer->count;
    answer->cv.notify_all();
  });
  if (!program::dispatch(world->program, {"main", std::string(command), std::move(*parsed)}, reply)) std::abort();
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer->count > 0; })) std::abort();
  return 0;
}
