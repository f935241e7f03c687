#include "screenshot/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"
#include "screenshot/permissions.hpp"

namespace kelvaro::screenshot {

namespace {

constexpr std::string_view kSweepTarget = "kelvaro_lib::screenshot::sweep";

std::uint64_t age_of(const struct stat& st, UtcTime now) {
  const auto mtime =
      UtcTime{} + std::chrono::duration_cast<UtcTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (mtime > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

}  // namespace

std::vector<std::filesystem::path> orphans(const std::vector<DiskFile>& files,
                                           const std::unordered_set<std::string>& referenced, std::uint64_t min_age) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : files) {
    if (f.age_secs >= min_age && referenced.count(utf8::path_text(f.path)) == 0) out.push_back(f.path);
  }
  return out;
}

void sweep_directory_blocking(const Result<std::vector<std::string>>& referenced, const std::filesystem::path& dir,
                              const Clock& clock) {
  if (!referenced) {
    log::warn(kSweepTarget, "[screenshot] sweep: could not read the table: {}", referenced.error().message);
    return;
  }
  const std::unordered_set<std::string> known(referenced->begin(), referenced->end());

  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno != ENOENT) {
      log::warn(kSweepTarget, "[screenshot] sweep: could not read {}: {}", dir.string(), os_error_text(errno));
    }
    return;
  }
  const UtcTime now = clock.utc_now();
  std::vector<DiskFile> files;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;  // the end, or an error that ends the listing
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Not followed: a link, even to a regular file, is not ours to change or delete.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({dir / e->d_name, age_of(st, now)});
  }
  d.reset();

  permissions::restrict(dir, 0700, "directory");
  for (const auto& f : files) permissions::restrict(f.path, 0600, "file");

  std::size_t deleted = 0;
  for (const auto& path : orphans(files, known, kOrphanMinAgeSecs)) {
    if (::unlink(path.c_str()) == 0) {
      ++deleted;
    } else if (errno != ENOENT) {
      log::warn(kSweepTarget, "[screenshot] sweep: could not delete {}: {}", path.string(), os_error_text(errno));
    }
  }
  if (deleted > 0) {
    log::info(kSweepTarget, "[screenshot] sweep: deleted {} unreferenced file(s) from {}", deleted, dir.string());
  }
}

}  // namespace kelvaro::screenshot
