#include "app_tracker/actor.hpp"

#include <algorithm>
#include <cctype>

#include "app_tracker/url.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/runtime/guard.hpp"

namespace kelvaro::app_tracker {
namespace {

constexpr std::string_view kActorTarget = "kelvaro_lib::app_tracker::actor";
constexpr std::int64_t kSampleSecs = 5;
constexpr std::int64_t kIdleSecs = 5;

std::string debug_slot(const std::optional<std::int64_t>& slot) {
  return slot ? "Some(" + std::to_string(*slot) + ")" : "None";
}

std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(\"" + log::escape(*s) + "\")" : "None";
}

bool is_own_window(const std::string& app_name) {
  std::string lower = app_name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("kelvaro") != std::string::npos;
}

}  // namespace

bool flush(UsageStore& store, UsageMap& map, std::int64_t slot_id) {
  if (map.empty()) return true;
  log::info(kActorTarget, "[app_tracker] flushing {} entries for slot {}", map.size(), slot_id);
  std::size_t failed = 0;
  for (auto it = map.begin(); it != map.end();) {
    auto written = store.insert(slot_id, it->first, it->second);
    if (written) {
      log::info(kActorTarget, "[app_tracker] inserted '{}' {}s", log::escape(it->first.app_name),
                it->second.duration_secs);
      it = map.erase(it);
    } else {
      log::warn(kActorTarget, "[app_tracker] insert failed for '{}', will retry: {}", log::escape(it->first.app_name),
                written.error().message);
      ++failed;
      ++it;
    }
  }
  if (failed > 0) log::warn(kActorTarget, "[app_tracker] {} entries failed to insert, keeping for next flush", failed);
  log::info(kActorTarget, "[app_tracker] flush done for slot {}", slot_id);
  return failed == 0;
}

AppTracker::AppTracker(Inputs inputs) : in_(std::move(inputs)) {
  if (!in_.clock) in_.clock = SystemClock::shared();
}

AppTracker::PassStart AppTracker::begin_pass(bool flush_requested) {
  PassStart out;
  ++passes_;
  const bool running = in_.tracking.load();
  slot_ = in_.slot.get();

  const bool changed = !last_alive_ || last_alive_->first != running || last_alive_->second != slot_;
  if (changed || (running && passes_ % 6 == 0) || (!running && passes_ % 720 == 0)) {
    log::info(kActorTarget, "[app_tracker] alive — is_running={} slot_id={}", running, debug_slot(slot_));
    last_alive_ = std::make_pair(running, slot_);
  }

  if (slot_ != prev_slot_) {
    log::info(kActorTarget, "[app_tracker] slot changed: {} → {}", debug_slot(prev_slot_), debug_slot(slot_));
    if (prev_slot_ && !flush(*in_.store, map_, *prev_slot_)) {
      log::warn(kActorTarget,
                "[app_tracker] dropping {} app_usage entr{} that failed to flush to slot {} on slot change — not "
                "leaking to the next slot",
                map_.size(), map_.size() == 1 ? "y" : "ies", *prev_slot_);
      map_.clear();
    }
    recorded_ = 0;
    prev_slot_ = slot_;
  }

  if (flush_requested) {
    if (slot_) flush(*in_.store, map_, *slot_);
    out.wake_flush_done = true;
  }

  if (!slot_ || !running) return out;

  const TrackerSettings settings = in_.settings ? in_.settings() : TrackerSettings{};
  if (tracking_enabled_ && !settings.app_tracking_enabled) {
    flush(*in_.store, map_, *slot_);
    recorded_ = 0;
    in_.active_app.set(std::string());
  }
  tracking_enabled_ = settings.app_tracking_enabled;
  full_urls_ = settings.full_url_tracking_enabled;
  out.take_sample = tracking_enabled_;
  return out;
}

void AppTracker::finish_pass(const SampleOutcome& sample) {
  if (!slot_) return;
  if (!sample && sample.error() == SampleError::Unnamed) {
    // Nothing to record for a window the source cannot name; the source said so when it began.
    failures_ = 0;
    in_.active_app.set(std::string());
    return;
  }
  if (!sample) {
    if (failures_ != UINT32_MAX) ++failures_;
    if (failures_ <= 3 || failures_ % 6 == 0) {
      log::warn(kActorTarget, "[app_tracker] sample failed (#{}): {}", failures_, to_string(sample.error()));
    }
    return;
  }
  failures_ = 0;
  log::debug(kActorTarget, "[app_tracker] tick {} — app='{}' title='{}' url={}", recorded_, sample->app_name,
             sample->window_title, debug_text(sample->url));

  if (is_own_window(sample->app_name)) {
    log::debug(kActorTarget, "[app_tracker] skipping own app window");
    in_.active_app.set(std::string());
    return;
  }

  const std::int64_t now_secs = timefmt::unix_seconds(in_.clock->utc_now());
  if (now_secs > 0) {
    const std::int64_t last = static_cast<std::int64_t>(std::min<std::uint64_t>(in_.last_activity->load(), INT64_MAX));
    const std::int64_t idle = std::max<std::int64_t>(0, now_secs - last);
    if (idle > kIdleSecs) {
      log::debug(kActorTarget, "[app_tracker] no keyboard/mouse activity — skipping app usage recording");
      in_.active_app.set(std::string());
      return;
    }
  }

  in_.active_app.set(sample->app_name);
  std::optional<std::string> url;
  if (sample->url) url = full_urls_ ? sample->url : reduce_to_host(*sample->url);

  AppKey key{sample->app_name, sample->window_title, std::move(url)};
  auto [it, inserted] = map_.try_emplace(std::move(key));
  if (inserted) it->second.started_at = timefmt::rfc3339_full(in_.clock->utc_now());
  it->second.duration_secs += kSampleSecs;

  const std::uint32_t before = recorded_;
  if (recorded_ != UINT32_MAX) ++recorded_;
  if (before >= 11 && flush(*in_.store, map_, *slot_)) recorded_ = 0;
}

rt::Task<void> app_tracker_actor(AppTrackerActorInputs inputs) {
  log::info(kActorTarget, "[app_tracker] actor started");
  std::optional<OsSampler> sampler = spawn_sampler(std::move(inputs.sampler));
  AppTracker tracker(std::move(inputs.tracker));
  const auto period = inputs.period;
  auto next_tick = std::chrono::steady_clock::now();
  rt::StepGuard guard("application tracker");
  const auto one_pass = [&](bool flush_requested) -> rt::Task<void> {
    const auto start = tracker.begin_pass(flush_requested);
    if (start.wake_flush_done) inputs.flush_done->notify_waiters();
    if (!start.take_sample) co_return;
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    SampleOutcome outcome = tl::unexpected(SampleError::WorkerGone);
    if (sampler) outcome = co_await sampler->sample();
    tracker.finish_pass(outcome);
  };
  for (;;) {
    // A stored flush request and a due tick may both be ready; the request goes first.
    bool flush_requested = inputs.flush_request->try_take();
    if (!flush_requested) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next_tick) flush_requested = co_await inputs.flush_request->wait_for(next_tick - now);
    }
    if (!flush_requested) {
      const auto now = std::chrono::steady_clock::now();
      next_tick += period;
      if (next_tick <= now) next_tick += ((now - next_tick) / period + 1) * period;  // no burst after a stall
    }

    auto step = guard.run(one_pass(flush_requested));
    co_await std::move(step);
  }
}

}  // namespace kelvaro::app_tracker
