#pragma once
// Uploads of stored screenshots once their slot has a server id, and the settling of each row and file: uploaded
// (file deleted), skipped for good, kept for a later cycle without penalty, or charged one failed attempt. Blocking;
// runs inside the sync cycle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine.hpp"

namespace kelvaro::sync {

struct PendingScreenshot {
  std::int64_t id = 0;
  std::string file_path;
  std::int64_t activity_percent = 0;
  std::int64_t keyboard_percent = 0;
  std::int64_t mouse_percent = 0;
  std::string taken_at;
  std::optional<std::string> client_screenshot_id;
};

// The slot's pending screenshots (below the attempt ceiling), one after another, under `time_entry_id`.
void upload_slot_screenshots(Cycle& cycle, std::int64_t slot_id, std::string_view time_entry_id);

// How one upload ended for the row.
enum class UploadOutcome {
  Settled,    // uploaded, already there, or skipped for good
  Transient,  // kept without penalty: a busy file, a transport failure, a server error
  Failed,     // charged one attempt
};

// Uploads one screenshot with `client_screenshot_id` and settles its row and file. A 401 gets one token refresh
// and one more try. A reply without the stored file's url is no confirmation: it is a failed attempt. After the
// last attempt the row is settled as skipped with its file left in place, so it no longer holds its slot.
UploadOutcome handle_screenshot_upload(Cycle& cycle, const PendingScreenshot& shot,
                                       std::string_view client_screenshot_id, std::string_view time_entry_id);

// The row's client id, or a new one; the new one is stored only while the row has none, and the upload goes ahead
// with the returned id whatever the store said.
std::string client_screenshot_id_for(const db::Pool& pool, std::int64_t id, const std::optional<std::string>& stored);

// The error-text classes of a failed upload. The texts are the file reader's "{strerror} (os error N)" and the HTTP
// client's "error sending request for url (...)" and its time-out and connection texts.
bool is_file_not_found(std::string_view text);
bool is_file_temporarily_unavailable(std::string_view text);
bool is_transient_network_error(std::string_view text);
// The text names "os error {code}" with no further digit after it.
bool mentions_os_error(std::string_view text, std::string_view code);

// Final states of a row; `label` only goes into their log lines. Failures are logged and swallowed.
void mark_screenshot_synced(const db::Pool& pool, std::int64_t id, std::string_view label);
void mark_screenshot_skipped(const db::Pool& pool, std::int64_t id, std::string_view label);

}  // namespace kelvaro::sync
