#include "db/models/profile_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/private_fs.hpp"
#include "platform/base/uuid.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::db::profile_auth {

namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), os_error_text(err));
}

// Line and column (1-based) just after the last non-blank character: where a reader finds that an object lacks
// something.
std::string end_position(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

// Position of the second occurrence of `"key"` followed by a colon (the duplicate), after its colon.
std::string duplicate_position(std::string_view text, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\"", key);
  std::size_t seen = 0;
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::size_t after = at + quoted.size();
    while (after < text.size() &&
           (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' || text[after] == '\n'))
      ++after;
    if (after >= text.size() || text[after] != ':') continue;
    if (++seen == 2) return end_position(text.substr(0, after + 1));
  }
  return end_position(text);
}

Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return fail(system_error("failed to create directory", dir, err), err);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(system_error("failed to inspect", dir, errno), errno);
  if (!S_ISDIR(st.st_mode)) return fail(system_error("failed to create directory", dir, ENOTDIR), ENOTDIR);
  // A directory made by an older release or by hand may be open to everyone.
  if (const int e = private_fs::tighten(dir); e != 0) return fail(system_error("failed to restrict", dir, e), e);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("failed to write", path, errno), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::binary_semaphore& rotation_semaphore() {
  static std::binary_semaphore sem(1);
  return sem;
}

}  // namespace

bool is_usable_profile_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<std::filesystem::path> account_path(const StorageRoot& root, std::string_view remote_id) {
  if (!root) return fail("profile auth storage root is not initialized");
  if (!is_usable_profile_id(remote_id)) {
    return fail("profile id cannot name a profile directory (empty, '.', '..', '/' or a control character)");
  }
  return *root / "profiles" / std::string(remote_id) / "account.json";
}

std::string encode(const ProfileAuthState& state) {
  json::OrderedJson out = json::OrderedJson::object();
  out["access_token"] = state.access_token;
  out["refresh_token"] = state.refresh_token;
  out["token_expires_at"] = state.token_expires_at ? json::OrderedJson(*state.token_expires_at) : nullptr;
  out["refresh_token_expires_at"] =
      state.refresh_token_expires_at ? json::OrderedJson(*state.refresh_token_expires_at) : nullptr;
  return out.dump(2);
}

Result<ProfileAuthState> decode(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    std::string message = parsed.error().message;
    if (message.find("at line") != std::string::npos) return fail(std::move(message));
    return fail(fmt::format("{} {}", message, end_position(text)));
  }
  const json::Json& obj = *parsed;
  if (!obj.is_object()) {
    return fail(
        fmt::format("invalid type: {}, expected struct ProfileAuthState {}", obj.type_name(), end_position(text)));
  }
  // The field readers name a duplicate key but not where it is.
  auto with_position = [&](std::string_view key, const Error& e) {
    const bool twice = obj.contains(key) && json::is_duplicate(obj.at(key));
    return fail(fmt::format("{} {}", e.message, twice ? duplicate_position(text, key) : end_position(text)));
  };
  auto access = json::req_string(obj, "access_token");
  if (!access) return with_position("access_token", access.error());
  auto refresh = json::req_string(obj, "refresh_token");
  if (!refresh) return with_position("refresh_token", refresh.error());
  auto expires = json::opt_i64(obj, "token_expires_at");
  if (!expires) return with_position("token_expires_at", expires.error());
  auto refresh_expires = json::opt_i64(obj, "refresh_token_expires_at");
  if (!refresh_expires) return with_position("refresh_token_expires_at", refresh_expires.error());
  // The scrubber learns the live values, so that they never reach a report whatever surrounds them.
  crash::add_secret(*access);
  crash::add_secret(*refresh);
  return ProfileAuthState{std::move(*access), std::move(*refresh), *expires, *refresh_expires};
}

Result<void> save_for_remote_id(const StorageRoot& root, std::string_view remote_id, const ProfileAuthState& state) {
  auto path = account_path(root, remote_id);
  if (!path) return fail(path.error());
  const std::filesystem::path dir = path->parent_path();

  for (const auto& d : {dir.parent_path().parent_path(), dir.parent_path(), dir}) {
    if (auto r = make_private_dir(d); !r) return r;
  }

  crash::add_secret(state.access_token);
  crash::add_secret(state.refresh_token);
  std::string text;
  try {
    text = encode(state);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  const std::filesystem::path tmp = dir / fmt::format(".account.json.{}.tmp", uuid::new_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("failed to create", tmp, errno), errno);
  auto written = write_all(fd, text, tmp);
  if (written && ::fsync(fd) != 0) written = fail(system_error("failed to sync", tmp, errno), errno);
  if (::close(fd) != 0 && written) written = fail(system_error("failed to close", tmp, errno), errno);
  if (written && ::rename(tmp.c_str(), path->c_str()) != 0) {
    written = fail(system_error("failed to replace", *path, errno), errno);
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<ProfileAuthState>> load_for_remote_id(const StorageRoot& root, std::string_view remote_id) {
  auto path = account_path(root, remote_id);
  if (!path) return fail(path.error());
  (void)private_fs::tighten(path->parent_path());
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ProfileAuthState>{};
    return fail(system_error("failed to open", *path, errno), errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(system_error("failed to read", *path, err), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto state = decode(text);
  if (!state) return fail(state.error());
  return std::optional<ProfileAuthState>(std::move(*state));
}

Result<void> remove_for_remote_id(const StorageRoot& root, std::string_view remote_id) {
  auto path = account_path(root, remote_id);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  const int err = errno;
  const std::string removal = system_error("failed to remove", *path, err);

  // The file stays: overwrite it with the signed-out record so that no token remains on disk.
  const int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}; could not wipe its tokens: {}", removal, os_error_text(errno)), err);
  auto wiped = write_all(fd, encode(ProfileAuthState{}), *path);
  if (wiped && ::fsync(fd) != 0) wiped = fail(system_error("failed to sync", *path, errno), errno);
  ::close(fd);
  if (!wiped) return fail(fmt::format("{}; emptied it instead ({})", removal, wiped.error().message), err);
  return fail(fmt::format("{}; its tokens were wiped in place", removal), err);
}

RotationGuard rotation_lock() {
  rotation_semaphore().acquire();
  return RotationGuard(&rotation_semaphore());
}

std::optional<RotationGuard> try_rotation_lock_for(std::chrono::milliseconds timeout) {
  if (!rotation_semaphore().try_acquire_for(timeout)) return std::nullopt;
  return RotationGuard(&rotation_semaphore());
}

}  // namespace kelvaro::db::profile_auth
