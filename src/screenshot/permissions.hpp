#pragma once
// Owner-only modes of screenshot files (0600) and directories (0700).
#include <sys/types.h>
#include <filesystem>
#include <string_view>

namespace kelvaro::screenshot::permissions {

// Sets the permission bits of `path` to `mode`. It never follows a symbolic link: a link is left alone and reported
// like any other failure. `kind` ("file" or "directory") only names the object in the warning. Any thread.
void restrict(const std::filesystem::path& path, mode_t mode, std::string_view kind);

// restrict(dir, 0700, "directory").
void restrict_dir(const std::filesystem::path& dir);

}  // namespace kelvaro::screenshot::permissions
