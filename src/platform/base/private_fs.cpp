#include "platform/base/private_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/base/os_error.hpp"

namespace kelvaro::private_fs {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path walk;
  for (const auto& part : dir) {
    walk /= part;
    if (::mkdir(walk.c_str(), 0700) == 0) continue;
    const int err = errno;
    // An existing level, or one this user may not create in but that exists (EACCES on "/home").
    if ((err == EEXIST || err == EACCES || err == EPERM) && is_dir(walk)) continue;
    const int shown = err == EEXIST ? ENOTDIR : err;
    return fail(os_error_text(shown), shown);
  }
  if (const int err = tighten(dir); err != 0) return fail(os_error_text(err), err);
  return {};
}

int tighten(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~mode_t{0700}) == 0) return 0;
  // The flag makes the call refuse a link that replaced the entry since the lstat.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 0700, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

void tighten_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    (void)tighten(it->path());
  }
}

}  // namespace kelvaro::private_fs
