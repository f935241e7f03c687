#include "sync/engine.hpp"

#include "platform/base/time.hpp"

namespace kelvaro::sync {

void Engine::emit(std::string_view event, const json::OrderedJson& payload) const {
  if (host.outlets.events) (void)host.outlets.events->emit_all(event, payload);
}

std::int64_t Engine::now_secs() const {
  return timefmt::unix_seconds(host.clock->utc_now());
}

}  // namespace kelvaro::sync
