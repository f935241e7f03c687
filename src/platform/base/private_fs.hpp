#pragma once
// Owner-only files and directories. The data directory, the database and the logs hold window titles, addresses
// and, for a while, token bytes, so nothing of them may be readable by other local users whatever the umask.
#include <filesystem>

#include "platform/base/result.hpp"

namespace kelvaro::private_fs {

// Creates `dir` and its missing parents, each new one with mode 0700; an existing `dir` is tightened (parents that
// already exist are left as they are). Fails with the system's text when a level cannot be created or is no
// directory.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& dir);

// Takes the group and other permission bits (and the set-id and sticky bits) off a regular file or directory.
// A symbolic link is not followed and is left alone, as are a missing path and other kinds of file. Returns the
// errno of a failed change, 0 otherwise.
int tighten(const std::filesystem::path& path);

// `tighten` for every entry directly inside `dir`.
void tighten_entries(const std::filesystem::path& dir);

}  // namespace kelvaro::private_fs
