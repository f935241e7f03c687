#pragma once
// The sweep of screenshot files that no `screenshots` row references, once they are an hour old. It also makes the
// directory owner-only (0700) and every file in it 0600.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "screenshot/actor.hpp"

namespace kelvaro::screenshot {

inline constexpr std::uint64_t kOrphanMinAgeSecs = 3600;

// One regular file of the swept directory.
struct DiskFile {
  std::filesystem::path path;
  std::uint64_t age_secs = 0;  // from its modification time to now; 0 when unreadable or in the future
};

// The paths, in listing order, of the files at least `min_age` old whose path text is not in `referenced` (exact
// text equality).
std::vector<std::filesystem::path> orphans(const std::vector<DiskFile>& files,
                                           const std::unordered_set<std::string>& referenced, std::uint64_t min_age);

// The sweep itself, synchronous: `referenced` is the table's paths or the error of reading them. Only regular files
// are candidates; a symbolic link is never followed, changed or deleted. Runs on the blocking pool.
void sweep_directory_blocking(const Result<std::vector<std::string>>& referenced, const std::filesystem::path& dir,
                              const Clock& clock);

}  // namespace kelvaro::screenshot
