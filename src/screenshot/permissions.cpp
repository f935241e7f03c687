#include "screenshot/permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/log.hpp"
#include "screenshot/capture.hpp"

namespace kelvaro::screenshot::permissions {

namespace {
constexpr std::string_view kPermissionsTarget = "kelvaro_lib::screenshot::permissions";
}

void restrict(const std::filesystem::path& path, mode_t mode, std::string_view kind) {
  // Open the object itself without following a link, then change the mode through the descriptor, so a link put in
  // place of a screenshot never redirects the change to another file.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      err = ELOOP;
    } else {
      // fchmod does not work on O_PATH descriptors; go through /proc/self/fd, which names exactly this inode.
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (::chmod(proc.c_str(), mode) != 0) err = errno;
    }
    ::close(fd);
  }
  if (err != 0) {
    log::warn(kPermissionsTarget, "[screenshot] could not restrict {} permissions: {}", kind, os_error_text(err));
  }
}

void restrict_dir(const std::filesystem::path& dir) {
  restrict(dir, 0700, "directory");
}

}  // namespace kelvaro::screenshot::permissions
