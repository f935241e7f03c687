#include "sync/batch.hpp"

namespace kelvaro::sync {

BatchOutcome deliver_batch(Cycle&, std::uint64_t, std::uint32_t) {
  return {};
}

}  // namespace kelvaro::sync
