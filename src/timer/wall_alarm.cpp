#include "timer/wall_alarm.hpp"

#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "platform/base/log.hpp"

namespace kelvaro::timer {
namespace {

constexpr std::string_view kWallAlarmLog = "kelvaro_lib::timer::wall_alarm";

namespace asio = boost::asio;

// Changes of the directory's entry for the zone file: replaced (a new link renamed over it), removed, written.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE;
// Changes of the file it names: rewritten, or replaced or removed (the watch then ends with IN_IGNORED).
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

class SystemWallAlarm final : public WallAlarm, public std::enable_shared_from_this<SystemWallAlarm> {
 public:
  SystemWallAlarm(const rt::Executor& ex, int timer_fd, int watch_fd, int dir_wd, std::filesystem::path zone_file)
      : strand_(asio::make_strand(ex)),
        timer_(strand_, timer_fd),
        watch_(strand_, watch_fd),
        dir_wd_(dir_wd),
        zone_file_(std::move(zone_file)),
        zone_name_(zone_file_.filename().string()) {
    file_wd_ = inotify_add_watch(watch_.native_handle(), zone_file_.c_str(), kFileEvents);  // absent: -1
  }

  void start() {
    wait_timer();
    wait_watch();
  }

  void arm(UtcTime at, std::function<void()> ring) override {
    {
      std::lock_guard lock(mu_);
      ring_ = std::move(ring);
    }
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec spec{};
    // A zero value would disarm: an instant at or before the epoch is due at once.
    const std::int64_t ns = since_epoch > 0 ? since_epoch : 1;
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (timerfd_settime(timer_.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
      log::warn(kWallAlarmLog, "[timer] arming the wall-clock alarm failed: {}", std::strerror(errno));
      fire();  // the caller looks again at once rather than never
    }
  }

  void disarm() override {
    {
      std::lock_guard lock(mu_);
      ring_ = nullptr;
    }
    const itimerspec off{};
    (void)timerfd_settime(timer_.native_handle(), 0, &off, nullptr);
  }

 private:
  void fire() {
    std::function<void()> ring;
    {
      std::lock_guard lock(mu_);
      ring = std::exchange(ring_, nullptr);
    }
    if (ring) ring();
  }

  void wait_timer() {
    timer_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const boost::system::error_code& ec) {
                        const auto self = weak.lock();
                        if (!self || ec) return;
                        std::uint64_t expirations = 0;
                        const ssize_t n = ::read(self->timer_.native_handle(), &expirations, sizeof expirations);
                        // ECANCELED: the clock was set (or the machine woke up), and the timer with it.
                        if (n == static_cast<ssize_t>(sizeof expirations) || (n < 0 && errno == ECANCELED)) {
                          self->fire();
                        }
                        self->wait_timer();
                      });
  }

  void wait_watch() {
    watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const boost::system::error_code& ec) {
                        const auto self = weak.lock();
                        if (!self || ec) return;
                        if (self->zone_events()) self->fire();
                        self->wait_watch();
                      });
  }

  // Reads what is queued; true when the zone file may name another zone now. The watch on the file follows the
  // entry: once the entry changed or the file went, it is set again on what the entry names now.
  bool zone_events() {
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(watch_.native_handle(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->wd == dir_wd_) {
          if (e->len > 0 && zone_name_ == e->name) changed = true;
        } else if (e->wd == file_wd_) {
          changed = true;
        }
      }
    }
    if (changed) {
      const int wd = inotify_add_watch(watch_.native_handle(), zone_file_.c_str(), kFileEvents);
      if (file_wd_ >= 0 && wd != file_wd_) (void)inotify_rm_watch(watch_.native_handle(), file_wd_);
      file_wd_ = wd;
    }
    return changed;
  }

  asio::strand<rt::Executor> strand_;
  asio::posix::stream_descriptor timer_;
  asio::posix::stream_descriptor watch_;
  const int dir_wd_;
  int file_wd_ = -1;
  const std::filesystem::path zone_file_;
  const std::string zone_name_;
  std::mutex mu_;
  std::function<void()> ring_;
};

}  // namespace

std::shared_ptr<WallAlarm> system_wall_alarm(rt::Executor ex, std::filesystem::path zone_file) {
  const int timer_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) {
    log::warn(kWallAlarmLog, "[timer] no wall-clock timer ({}): a stopped timer ticks every second",
              std::strerror(errno));
    return nullptr;
  }
  const int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int dir_wd =
      watch_fd < 0 ? -1 : inotify_add_watch(watch_fd, zone_file.parent_path().c_str(), kEntryEvents | IN_ONLYDIR);
  if (dir_wd < 0) {
    log::warn(kWallAlarmLog, "[timer] no watch on {} ({}): a stopped timer ticks every second", zone_file.string(),
              std::strerror(errno));
    if (watch_fd >= 0) ::close(watch_fd);
    ::close(timer_fd);
    return nullptr;
  }
  auto alarm = std::make_shared<SystemWallAlarm>(ex, timer_fd, watch_fd, dir_wd, std::move(zone_file));
  alarm->start();
  return alarm;
}

}  // namespace kelvaro::timer
