#include "models/activity_state.hpp"

namespace kelvaro::models {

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
