#pragma once
// The foreground-window sampler: one OS thread ("os-sampler") that owns a SampleSource and serves one request at a
// time from a queue of one, so the asynchronous tracker never blocks on the window system and never waits more
// than the reply time (3 s) for an answer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app_tracker/models.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::app_tracker {

// A failure of a source; it carries no detail (the source logs what it knows). `unnamed`: the source works, but the
// focused window is one it cannot name (a native Wayland window seen through X11); the source logged that.
struct SourceFailure {
  bool unnamed = false;
};
using SourceOutcome = tl::expected<OsSample, SourceFailure>;
using SampleOutcome = tl::expected<OsSample, SampleError>;

// Owned and called by the sampler thread alone; may keep state between samples.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual SourceOutcome sample() = 0;
};

// Samples in process over xcb: the application name is the class part of WM_CLASS, the title _NET_WM_NAME; it
// never sets a url. Keeps one X connection and opens a new one after the old one broke.
class RealSampleSource final : public SampleSource {
 public:
  RealSampleSource();
  ~RealSampleSource() override;
  RealSampleSource(const RealSampleSource&) = delete;
  RealSampleSource& operator=(const RealSampleSource&) = delete;
  SourceOutcome sample() override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

inline constexpr std::chrono::milliseconds kSampleReplyTime{3000};

class OsSampler {
 public:
  using MakeSource = std::function<std::unique_ptr<SampleSource>()>;

  // Starts the "os-sampler" thread (detached) with the source `make_source` builds on that thread. Returns nothing
  // when the thread cannot be started (logged at Error). `reply_time` is the asker's longest wait; a sample that
  // throws reaches `reporter` (when given).
  static std::optional<OsSampler> spawn_with(MakeSource make_source,
                                             std::chrono::milliseconds reply_time = kSampleReplyTime,
                                             std::shared_ptr<crash::CrashReporter> reporter = nullptr);
  // The in-process form, with a RealSampleSource.
  static std::optional<OsSampler> spawn();

  OsSampler(OsSampler&&) noexcept;
  OsSampler& operator=(OsSampler&&) noexcept;
  // Closes the queue: the thread ends after its current request.
  ~OsSampler();

  // One sample, from a coroutine on an Asio executor; never waits longer than the reply time.
  boost::asio::awaitable<SampleOutcome> sample() const;
  // The same from a plain thread (tests, benchmarks).
  SampleOutcome sample_blocking() const;

  struct Queue;
  struct Reply;

 private:
  OsSampler(std::shared_ptr<Queue> queue, std::chrono::milliseconds reply_time);
  std::shared_ptr<Queue> queue_;
  std::chrono::milliseconds reply_time_;
};

}  // namespace kelvaro::app_tracker
