#pragma once
// The one result type of the program: every operation that can fail returns Result<T>.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kelvaro {

// A failure with the text that reaches logs, pages and classifiers. `code` carries a numeric detail where the
// source has one (an SQLite result code, an errno, an HTTP status); 0 when there is none.
struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = tl::expected<T, E>;

// Shorthand for returning a failure: `return fail("bad input");`
inline tl::unexpected<Error> fail(std::string message, int code = 0) {
  return tl::unexpected<Error>(Error(std::move(message), code));
}
inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

}  // namespace kelvaro

// Declares `var` with the value of the Result `expr`, or returns its failure from the calling function.
#define KELVARO_TRY(var, expr)                                    \
  auto var##_result = (expr);                                     \
  if (!var##_result) return tl::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)
