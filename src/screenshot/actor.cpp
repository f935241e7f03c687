#include "screenshot/actor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/ranges.h>

#include "platform/base/audit.hpp"
#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"
#include "screenshot/permissions.hpp"

namespace kelvaro::screenshot {

namespace {

constexpr std::string_view kActorTarget = "kelvaro_lib::screenshot::actor";

std::string bracketed(const std::vector<std::uint64_t>& offsets) {
  return fmt::format("[{}]", fmt::join(offsets, ", "));
}

void emit_all(const std::shared_ptr<shell::EventSink>& events, std::string_view event) {
  if (events) (void)events->emit_all(event, nullptr);
}

}  // namespace

RandomPick default_random_pick() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return
      [rng](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(*rng); };
}

std::vector<std::uint64_t> plan_from_settings(std::uint64_t count, bool enabled, std::string_view reason,
                                              const RandomPick& pick) {
  if (!enabled) {
    log::info(kActorTarget, "[screenshot] disabled by settings — no {} shots planned", reason);
    return {};
  }
  if (count == 0) {
    log::info(kActorTarget, "[screenshot] amountOfScreenshotsPerInterval=0 — no {} shots planned", reason);
    return {};
  }
  const std::uint64_t n = std::min(count, kMaxShotsPerChunk);
  const std::uint64_t w = kChunkTicks / n;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    offsets.push_back(pick(i * w + 1, std::min((i + 1) * w, kChunkTicks - 1)));
  }
  log::info(kActorTarget, "[screenshot] planned {} capture(s) across a {}s chunk", n, kChunkTicks);
  log::debug(kActorTarget, "[screenshot] plan_chunk offsets: {}", bracketed(offsets));
  return offsets;
}

ShotScheduler::ShotScheduler(Deps deps) : deps_(std::move(deps)) {}

void ShotScheduler::request_access() {
  log::warn(kActorTarget, "[screenshot] Screen Recording permission not granted — requesting");
  deps_.capture->request_access();
  emit_all(deps_.events, "screen-recording-required");
  requested_ = true;
}

void ShotScheduler::start(const ShotSettings& settings) {
  log::info(kActorTarget, "[screenshot] actor started");
  trusted_ = deps_.capture->is_trusted();
  audit::permission_status("SCREENSHOTS", trusted_ ? audit::PermissionState::Granted : audit::PermissionState::Denied);
  requested_ = false;
  capability_reported_ = false;
  if (!trusted_ && settings.screenshots_enabled) request_access();
  recheck_counter_ = 0;
}

void ShotScheduler::replan(const ShotSettings& settings, std::string_view reason, std::string_view log_lead) {
  plan_ =
      plan_from_settings(settings.amount_of_screenshots_per_interval, settings.screenshots_enabled, reason, deps_.pick);
  next_ = 0;
  planned_switch_ = settings.screenshots_enabled;
  planned_count_ = settings.amount_of_screenshots_per_interval;
  shot_taken_ = false;
  if (!plan_.empty()) {
    log::info(kActorTarget, "[screenshot] {}planned {} screenshot(s) at {}s (chunk={}s)", log_lead, plan_.size(),
              bracketed(plan_), kChunkTicks);
  }
}

std::vector<ShotRequest> ShotScheduler::tick(bool tracking, const ShotSettings& settings,
                                             std::optional<std::int64_t> current_slot, const ExplicitStopFlag& stop) {
  std::vector<ShotRequest> shots;

  // Trust re-check, every 10 ticks while not trusted.
  if (!trusted_) {
    if (++recheck_counter_ >= 10) {
      recheck_counter_ = 0;
      if (deps_.capture->is_trusted()) {
        trusted_ = true;
        log::info(kActorTarget, "[screenshot] Screen Recording permission detected — restart required");
        audit::permission_status("SCREENSHOTS", audit::PermissionState::NeedsRestart);
        emit_all(deps_.events, "screen-recording-needs-restart");
      }
    }
  }

  // The organisation asks for screenshots this machine cannot take.
  if (tracking && settings.screenshots_enabled && !trusted_ && !capability_reported_) {
    capability_reported_ = true;
    audit::capability_unavailable("SCREENSHOTS", tracking);
    if (deps_.reporter) {
      deps_.reporter->capture_message("Tracking with screenshots required but Screen Recording not permitted",
                                      crash::Level::Warning);
    }
  }
  if (settings.screenshots_enabled && !trusted_ && !requested_) request_access();

  // Kept while tracking: a closing shot after the session ends is filed under it.
  if (tracking) last_slot_ = current_slot;

  // Session start.
  if (tracking && !was_tracking_) {
    (void)stop.exchange(false);
    chunk_counter_ = 0;
    replan(settings, "session", "");
  }

  // Session end.
  if (!tracking && was_tracking_) {
    const bool explicit_stop = stop.exchange(false);
    if (!explicit_stop) {
      if (chunk_counter_ >= kClosingShotMinTicks) {
        log::info(kActorTarget, "[screenshot] stop-shot suppressed — idle/sleep transition (chunk_elapsed={}s)",
                  chunk_counter_);
      }
    } else if (settings.screenshots_enabled && chunk_counter_ >= kClosingShotMinTicks && !shot_taken_) {
      if (last_slot_) {
        log::info(kActorTarget, "[screenshot] stop-shot after {}s with no prior screenshot (slot {})", chunk_counter_,
                  *last_slot_);
        shots.push_back({"stop", *last_slot_, true});
      } else {
        log::warn(kActorTarget,
                  "[screenshot] stop-shot skipped — slot_id was not captured during session (chunk_elapsed={}s)",
                  chunk_counter_);
      }
    }
    planned_switch_ = false;
    shot_taken_ = false;
    chunk_counter_ = 0;
    plan_.clear();
    next_ = 0;
    planned_count_ = 0;
    last_slot_.reset();
    log::info(kActorTarget, "[screenshot] timer stopped — scheduled shots cleared");
  }

  was_tracking_ = tracking;
  if (!tracking) return shots;

  // Rollover.
  if (++chunk_counter_ >= kChunkTicks) {
    chunk_counter_ = 0;
    replan(settings, "rollover", "chunk rollover — ");
  }

  // Settings change: a new plan of which only the offsets after this tick remain.
  if (settings.screenshots_enabled != planned_switch_ ||
      settings.amount_of_screenshots_per_interval != planned_count_) {
    auto fresh = plan_from_settings(settings.amount_of_screenshots_per_interval, settings.screenshots_enabled,
                                    "settings-change", deps_.pick);
    plan_.clear();
    for (std::uint64_t o : fresh) {
      if (o > chunk_counter_) plan_.push_back(o);
    }
    next_ = 0;
    planned_switch_ = settings.screenshots_enabled;
    planned_count_ = settings.amount_of_screenshots_per_interval;
    if (!plan_.empty()) {
      log::info(kActorTarget,
                "[screenshot] settings changed — planned {} remaining screenshot(s) at {}s (chunk={}s, elapsed={}s)",
                plan_.size(), bracketed(plan_), kChunkTicks, chunk_counter_);
    }
  }

  // Due shots.
  while (next_ < plan_.size() && plan_[next_] <= chunk_counter_) {
    const std::uint64_t offset = plan_[next_++];
    if (!settings.screenshots_enabled) continue;
    if (!last_slot_) {
      log::warn(kActorTarget, "[screenshot] skipping — no active slot_id at offset {}s", offset);
      continue;
    }
    shots.push_back({fmt::format("offset {}s", offset), *last_slot_, false});
  }
  return shots;
}

}  // namespace kelvaro::screenshot
