#include "models/activity_state.hpp"

namespace kelvaro::models {

bool InputWanted::get() const {
  std::lock_guard lock(mu_);
  return wanted_;
}

void InputWanted::set(bool wanted) {
  std::lock_guard lock(mu_);
  if (wanted == wanted_) return;
  wanted_ = wanted;
  if (wanted) {
    rise_.request_stop();
  } else {
    rise_ = std::stop_source();
  }
}

std::stop_token InputWanted::until_wanted() const {
  std::lock_guard lock(mu_);
  return rise_.get_token();
}

ActivityCounts ActivityState::take_counters() const {
  ActivityCounts taken;
  taken.active_seconds = active_seconds->exchange(0);
  taken.keyboard_active_seconds = keyboard_active_seconds->exchange(0);
  taken.mouse_active_seconds = mouse_active_seconds->exchange(0);
  taken.total_seconds = total_seconds->exchange(0);
  any_input->store(false);
  keyboard_input->store(false);
  mouse_input->store(false);
  return taken;
}

}  // namespace kelvaro::models
