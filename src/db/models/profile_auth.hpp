#pragma once
// The per-profile credential file "account.json": the only place where a profile's tokens are stored. It lives in
// {storage root}/profiles/{remote_id}/ (mode 0700) and is written as a new owner-only file (0600) that replaces the
// old one by rename. Any thread may call these functions; tokens never reach a log line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace kelvaro::db::profile_auth {

struct ProfileAuthState {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> token_expires_at;          // UNIX seconds; none when the server gave no lifetime
  std::optional<std::int64_t> refresh_token_expires_at;  // UNIX seconds

  bool operator==(const ProfileAuthState&) const = default;
};

// The profile storage root: the data directory, which set-up attaches to the database pool right
// after the database opened (db::Pool::profile_root). Without one every path fails with "profile auth storage root
// is not initialized".
using StorageRoot = std::optional<std::filesystem::path>;

// True when `remote_id` can name exactly one directory: not empty, not "." or "..", no "/", NUL or other control
// character.
bool is_usable_profile_id(std::string_view remote_id);

// {root}/profiles/{remote_id}/account.json. Nothing is created or read.
[[nodiscard]] Result<std::filesystem::path> account_path(const StorageRoot& root, std::string_view remote_id);

// The pretty JSON text of the file (two-space indent, all four keys, no final newline).
std::string encode(const ProfileAuthState& state);
// Reads the file's text. Both tokens are required; missing expiries read as none; other keys are ignored; a
// duplicate key is an error. Errors name the field or "struct ProfileAuthState" and end with the line and column.
[[nodiscard]] Result<ProfileAuthState> decode(std::string_view text);

// Writes the file of `remote_id`: creates the profile directory (0700) when missing or takes other users' access off
// an existing one, writes a new 0600 temp file beside the old one (O_CREAT|O_EXCL|O_NOFOLLOW), syncs it and renames
// it over "account.json".
[[nodiscard]] Result<void> save_for_remote_id(const StorageRoot& root, std::string_view remote_id,
                                              const ProfileAuthState& state);

// The file's state, nothing when the file does not exist, or an error (unreadable, not valid). A profile directory
// open to other users is made owner-only first.
[[nodiscard]] Result<std::optional<ProfileAuthState>> load_for_remote_id(const StorageRoot& root,
                                                                         std::string_view remote_id);

// Deletes the file; a missing file is no error. The profile directory stays. When the file cannot be deleted it is
// overwritten in place with the signed-out record (empty tokens, read back as nobody signed in) and the error
// tells the failed removal and whether the wipe worked; it carries no token.
[[nodiscard]] Result<void> remove_for_remote_id(const StorageRoot& root, std::string_view remote_id);

// The process-wide lock that serialises token rotation (read the pair, ask the server, save the new pair). It may
// be released by another thread than the one that took it, so a coroutine that moves between runtime threads while
// holding it is fine. Take it with `RotationGuard guard = rotation_lock();`.
class RotationGuard {
 public:
  RotationGuard(RotationGuard&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  RotationGuard& operator=(RotationGuard&&) = delete;
  RotationGuard(const RotationGuard&) = delete;
  ~RotationGuard() {
    if (sem_ != nullptr) sem_->release();
  }

 private:
  friend RotationGuard rotation_lock();
  friend std::optional<RotationGuard> try_rotation_lock_for(std::chrono::milliseconds);
  explicit RotationGuard(std::binary_semaphore* sem) : sem_(sem) {}
  std::binary_semaphore* sem_;
};

// Waits for the rotation lock.
RotationGuard rotation_lock();
// Waits at most `timeout`.
std::optional<RotationGuard> try_rotation_lock_for(std::chrono::milliseconds timeout);

}  // namespace kelvaro::db::profile_auth
