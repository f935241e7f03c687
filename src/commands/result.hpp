#pragma once
// What a page command's body gives back: the JSON answer (keys in the order set), or the failure. A failure is
// answered with its text, or with its value where it carries one (a refusal the page reads as an object).
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

struct CommandError {
  std::string message;
  // Answered in place of the message when set.
  std::optional<json::OrderedJson> value;

  // Implicit, so `fail(...)` and a plain text both make one.
  CommandError(Error e) : message(std::move(e.message)) {}  // NOLINT(google-explicit-constructor)
  CommandError(std::string m) : message(std::move(m)) {}    // NOLINT(google-explicit-constructor)
  explicit CommandError(json::OrderedJson v) : value(std::move(v)) {}
  bool operator==(const CommandError&) const = default;
};

// The one shape of a body's result.
using Answer = Result<json::OrderedJson, CommandError>;

// Null for done, or the failure's text.
inline Answer done(const Result<void>& r) {
  if (!r) return tl::unexpected(CommandError(r.error()));
  return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
