#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/os_error.hpp"
#include "platform/base/private_fs.hpp"

namespace kelvaro::app {

std::string LockError::text() const {
  if (kind == Kind::AlreadyHeld) return "another instance is already using this data store";
  return fmt::format("failed to open data-store lock file: {}", os_error);
}

tl::expected<DataStoreLock, LockError> DataStoreLock::acquire(const std::filesystem::path& data_dir) {
  if (auto made = private_fs::create_dirs(data_dir); !made) {
    return tl::unexpected(LockError{LockError::Kind::Io, made.error().message});
  }
  const auto path = data_dir / "kelvaro.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(LockError{LockError::Kind::Io, os_error_text(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return tl::unexpected(LockError{LockError::Kind::AlreadyHeld, {}});
    return tl::unexpected(LockError{LockError::Kind::Io, os_error_text(err)});
  }
  return DataStoreLock(fd);
}

DataStoreLock::~DataStoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvaro::app
