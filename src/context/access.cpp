#include "context/access.hpp"

#include <fmt/format.h>

namespace kelvaro::context {

Result<Pattern> Pattern::compile(std::string_view glob) {
  if (glob.empty()) return fail("empty pattern");
  for (char c : glob) {
    // Brackets and escapes have no meaning here; refusing them keeps a pattern from silently matching itself.
    if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(fmt::format("invalid pattern \"{}\"", glob));
  }
  Pattern p;
  p.glob_ = std::string(glob);
  return p;
}

AccessAuthority::AccessAuthority(OperationTable allowed, std::map<std::string, shell::UrlScope, std::less<>> scopes)
    : allowed_(std::move(allowed)), global_scopes_(std::move(scopes)) {}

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

std::optional<std::string> AccessAuthority::check(std::string_view label, std::string_view operation) const {
  if (allows(operation, label)) return std::nullopt;
  return shell::refusal_text(label, operation);
}

const shell::UrlScope& AccessAuthority::opener_scope() const {
  const shell::UrlScope* s = scope("opener:url");
  return s ? *s : no_scope_;  // no scope: the opener opens nothing
}

const shell::UrlScope* AccessAuthority::scope(std::string_view name) const {
  auto it = global_scopes_.find(name);
  return it == global_scopes_.end() ? nullptr : &it->second;
}

}  // namespace kelvaro::context
