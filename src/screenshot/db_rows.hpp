#pragma once
// The database side of screenshots: the slot query, the row insert and the referenced paths on the shared pool,
// the active profile, and the sweep as a task.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "platform/runtime/runtime.hpp"
#include "screenshot/actor.hpp"

namespace kelvaro::screenshot {

// `screenshots` rows through the pool. Synchronous and thread-safe, like the pool.
class DbScreenshotRows final : public ScreenshotRows {
 public:
  explicit DbScreenshotRows(db::Pool pool) : pool_(std::move(pool)) {}
  [[nodiscard]] Result<std::optional<std::int64_t>> slot_at(const std::string& taken_at, std::int64_t slot_id) override;
  [[nodiscard]] Result<void> insert(std::int64_t slot_id, const std::string& file_path, const std::string& taken_at,
                                    const std::string& client_screenshot_id) override;
  [[nodiscard]] Result<std::vector<std::string>> all_file_paths() override;

 private:
  db::Pool pool_;
};

// The active profile's `remote_id` (User::get_current); none when nobody is signed in.
[[nodiscard]] Result<std::optional<std::string>> current_profile_remote_id(const db::Pool& pool);

// Sweeps `dir` of unreferenced screenshot files at least an hour old (the hourly cleanup calls it for each
// profile's "screens" directory and for the older "screenshots" directory). Spell `dir` exactly as the stored
// `file_path` values spell their directory. A file's age is read on `clock`. Never fails; problems are logged.
rt::Task<void> sweep_directory(db::Pool pool, std::filesystem::path dir, std::shared_ptr<const Clock> clock);

}  // namespace kelvaro::screenshot
