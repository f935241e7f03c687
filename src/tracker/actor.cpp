#include "tracker/actor.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "platform/runtime/guard.hpp"
#include "platform/runtime/runtime.hpp"

namespace kelvaro::tracker {
namespace {

std::uint32_t times100(std::uint32_t v) {
  const std::uint64_t r = static_cast<std::uint64_t>(v) * 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

nlohmann::ordered_json to_json(const ActivityTickPayload& p) {
  nlohmann::ordered_json j;
  j["active_seconds"] = p.active_seconds;
  j["total_seconds"] = p.total_seconds;
  j["percent"] = p.percent;
  j["keyboard_active_seconds"] = p.keyboard_active_seconds;
  j["mouse_active_seconds"] = p.mouse_active_seconds;
  j["keyboard_percent"] = p.keyboard_percent;
  j["mouse_percent"] = p.mouse_percent;
  return j;
}

ActivityTickPayload make_payload(std::uint32_t active, std::uint32_t total, std::uint32_t keyboard,
                                 std::uint32_t mouse) {
  ActivityTickPayload p{active, total, 0, keyboard, mouse, 0, 0};
  if (total == 0) return p;
  p.percent = std::min<std::uint32_t>(times100(active) / total, 100);
  p.keyboard_percent = std::min<std::uint32_t>(times100(keyboard) / total, p.percent);
  p.mouse_percent = std::min<std::uint32_t>(times100(mouse) / total, p.percent);
  return p;
}

std::optional<ActivityTickPayload> count_second(const models::ActivityState& s, const TrackingFlag& tracking) {
  if (!tracking.load()) return std::nullopt;
  if (s.skip_next_tick->exchange(false)) {
    s.any_input->store(false);
    s.keyboard_input->store(false);
    s.mouse_input->store(false);
    return std::nullopt;
  }
  const bool any = s.any_input->exchange(false);
  const bool keyboard = s.keyboard_input->exchange(false);
  const bool mouse = s.mouse_input->exchange(false);
  const std::uint32_t total = s.total_seconds->fetch_add(1) + 1;
  if (any) s.active_seconds->fetch_add(1);
  if (keyboard) s.keyboard_active_seconds->fetch_add(1);
  if (mouse) s.mouse_active_seconds->fetch_add(1);
  // Read again: the timer may have taken the counters in between.
  return make_payload(s.active_seconds->load(), total, s.keyboard_active_seconds->load(),
                      s.mouse_active_seconds->load());
}

namespace {

void count_and_emit(const EventSinkPtr& events, const models::ActivityState& state, const TrackingFlag& tracking) {
  if (auto payload = count_second(state, tracking); payload && events) {
    try {
      (void)events->emit_to("main", "activity-tick", to_json(*payload));
    } catch (...) {
    }
  }
}

}  // namespace

boost::asio::awaitable<void> activity_actor(ActivityInputs in) {
  rt::StepGuard guard("activity counter");
  const auto count = [&] { guard.call([&] { count_and_emit(in.events, in.state, in.tracking); }); };
  if (!in.pace) {
    rt::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    for (;;) {
      co_await interval.tick();
      count();
    }
  }
  const Clock& clock = *in.clock;
  MonoTime last = clock.mono_now();
  for (;;) {
    auto waiter = in.pace->register_waiter();
    const bool counting = in.tracking.load();
    const rt::Duration limit =
        counting ? std::clamp<rt::Duration>(last + kTimerStall - clock.mono_now(), rt::Duration::zero(), kTimerStall)
                 : std::chrono::seconds(3600);
    auto tick = waiter.wait_for(limit);
    const bool ticked = co_await std::move(tick);
    const MonoTime now = clock.mono_now();
    // The wait ran on the runtime's timer; the stall counts as the program's clock says.
    if (!ticked && counting && now - last < kTimerStall) continue;
    last = now;
    count();
  }
}

}  // namespace kelvaro::tracker
