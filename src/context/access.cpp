#include "context/access.hpp"

#include <fmt/format.h>

namespace kelvaro::context {

Result<Pattern> Pattern::compile(std::string_view glob) {
  if (glob.empty()) return fail("empty pattern");
  for (char c : glob) {
    // Character classes are not supported; a bracket would silently match itself otherwise.
    if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return fail(fmt::format("invalid pattern \"{}\"", glob));
  }
  Pattern p;
  p.glob_ = std::string(glob);
  return p;
}

bool Pattern::matches(std::string_view text) const {
  // Iterative glob matching with backtracking to the last '*'.
  std::size_t g = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob_.size() && (glob_[g] == '?' || glob_[g] == text[t])) {
      ++g, ++t;
    } else if (g < glob_.size() && glob_[g] == '*') {
      star = g++;
      mark = t;
    } else if (star != std::string::npos) {
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob_.size() && glob_[g] == '*') ++g;
  return g == glob_.size();
}

bool UrlScope::permits(std::string_view url) const {
  for (const auto& d : deny)
    if (d.matches(url)) return false;
  for (const auto& a : allow)
    if (a.matches(url)) return true;
  return false;
}

bool AccessAuthority::allows(std::string_view operation, std::string_view label, bool local_origin) const {
  if (auto d = denied_.find(operation); d != denied_.end()) {
    for (const auto& g : d->second)
      for (const auto& w : g.windows)
        if (w.matches(label)) return false;
  }
  auto it = allowed_.find(operation);
  if (it == allowed_.end()) return false;
  for (const auto& g : it->second) {
    if (g.local && !local_origin) continue;
    for (const auto& w : g.windows)
      if (w.matches(label)) return true;
  }
  return false;
}

std::string AccessAuthority::refusal(std::string_view operation, std::string_view label) {
  return fmt::format("{} not allowed for window \"{}\"", operation, label);
}

const UrlScope* AccessAuthority::scope(std::string_view name) const {
  auto it = global_scopes_.find(name);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

}  // namespace kelvaro::context
