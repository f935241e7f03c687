#pragma once
// A statement prepared once on a connection and run many times (the per-row writes of a sync batch, the timer's
// writes on its own connection), reset after each run so it holds nothing between uses. Used by one thread with its
// connection; a failed prepare is tried again on the next use.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::db {

class ReusedStatement {
 public:
  ReusedStatement(Connection& conn, std::string_view sql) : conn_(conn), sql_(sql) {}

  // The number of changed rows.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> run(Args&&... args) {
    auto st = get();
    if (!st) return fail(st.error());
    Reset reset{**st};
    if (auto b = (*st)->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    return (*st)->run();
  }

  // The integer in the first column of the first row (a NULL or no row reads as nothing).
  template <class... Args>
  [[nodiscard]] Result<std::optional<std::int64_t>> query_i64(Args&&... args) {
    auto st = get();
    if (!st) return fail(st.error());
    Reset reset{**st};
    if (auto b = (*st)->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    auto more = (*st)->step();
    if (!more) return fail(more.error());
    if (!*more) return std::optional<std::int64_t>{};
    return (*st)->row().first_i64();
  }

  // Every row mapped by `map` (Row -> Result<T>).
  template <class Map, class... Args>
  auto query(Map&& map, Args&&... args)
      -> Result<std::vector<typename std::invoke_result_t<Map, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Row&>::value_type;
    auto st = get();
    if (!st) return fail(st.error());
    Reset reset{**st};
    if (auto b = (*st)->bind(std::forward<Args>(args)...); !b) return fail(b.error());
    std::vector<T> out;
    for (;;) {
      auto more = (*st)->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto item = map((*st)->row());
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
  }

 private:
  struct Reset {
    Statement& st;
    ~Reset() { st.reset(); }
  };
  Result<Statement*> get() {
    if (!stmt_) {
      auto prepared = conn_.prepare(sql_);
      if (!prepared) return fail(prepared.error());
      stmt_.emplace(std::move(*prepared));
    }
    return &*stmt_;
  }

  Connection& conn_;
  std::string_view sql_;
  std::optional<Statement> stmt_;
};

}  // namespace kelvaro::db
