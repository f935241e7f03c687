#pragma once
// One writer per data directory: an exclusive, non-blocking flock on "kelvaro.lock", held for the life of the
// process (the operating system releases it when the process ends, however it ends).
#include <filesystem>
#include <string>
#include <variant>

#include "platform/base/result.hpp"

namespace kelvaro::app {

struct LockError {
  enum class Kind { AlreadyHeld, Io };
  Kind kind = Kind::Io;
  std::string os_error;  // the operating system's description and number, for Io

  // "another instance is already using this data store" / "failed to open data-store lock file: {}"
  std::string text() const;
};

class DataStoreLock {
 public:
  // Creates the data directory with its parents, opens (never truncates) and locks <data_dir>/kelvaro.lock.
  static tl::expected<DataStoreLock, LockError> acquire(const std::filesystem::path& data_dir);

  DataStoreLock(DataStoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataStoreLock& operator=(DataStoreLock&&) = delete;
  DataStoreLock(const DataStoreLock&) = delete;
  ~DataStoreLock();

 private:
  explicit DataStoreLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelvaro::app
