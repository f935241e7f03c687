#include "platform/shell/permissions.hpp"

#include <fmt/format.h>

namespace kelvaro::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point: the last '*' seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool UrlScope::allows(std::string_view url) const {
  for (const auto& d : deny)
    if (glob_match(d, url)) return false;
  for (const auto& a : allow)
    if (glob_match(a, url)) return true;
  return false;
}

std::string refusal_text(std::string_view label, std::string_view operation) {
  return fmt::format("{} not allowed on window \"{}\": the capability does not grant it", operation, label);
}

std::optional<std::string> AccessTable::check(std::string_view label, std::string_view operation) const {
  for (const auto& g : grants_) {
    if (g.operation != operation) continue;
    for (const auto& w : g.windows)
      if (glob_match(w, label)) return std::nullopt;
  }
  return refusal_text(label, operation);
}

}  // namespace kelvaro::shell
