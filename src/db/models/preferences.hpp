#pragma once
// Per-user key/value preferences (`preferences`), such as "last_project_id". Keys compare exactly; values are
// opaque. Synchronous, thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

inline constexpr std::string_view kLastProjectIdKey = "last_project_id";

// The stored value, or nothing when the pair was never written.
[[nodiscard]] Result<std::optional<std::string>> get_preference(const Pool& pool, std::int64_t user_id,
                                                                std::string_view key);
// Inserts the pair or replaces its value (one statement: the last of concurrent writers wins).
[[nodiscard]] Result<void> set_preference(const Pool& pool, std::int64_t user_id, std::string_view key,
                                          std::string_view value);

}  // namespace kelvaro::db
