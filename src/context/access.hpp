#pragma once
// The access authority: which shell operations the page of each window may call, and the URL scope of the opener.
// The program's own commands are not in it and are never refused by it. Read-only and lock-free once built; the
// shell's page-call gate uses it through shell::PermissionCheck.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/shell/permissions.hpp"

namespace kelvaro::context {

// A window-label or URL pattern, checked once when the context is built: '*' matches any run of characters.
class Pattern {
 public:
  [[nodiscard]] static Result<Pattern> compile(std::string_view glob);
  bool matches(std::string_view text) const { return shell::glob_match(glob_, text); }
  const std::string& text() const { return glob_; }

 private:
  std::string glob_;
};

struct Grant {
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  bool local = true;  // granted to the program's own pages only
};

using OperationTable = std::map<std::string, std::vector<Grant>, std::less<>>;

class AccessAuthority final : public shell::PermissionCheck {
 public:
  AccessAuthority() = default;
  AccessAuthority(OperationTable allowed, std::map<std::string, shell::UrlScope, std::less<>> scopes);

  // Whether the page in window `label` may call shell operation `operation` ("window:minimize"). `local_origin`
  // is false for any page that is not the program's own. Any thread.
  bool allows(std::string_view operation, std::string_view label, bool local_origin = true) const;

  // shell::PermissionCheck: nullopt when granted, else the shell's refusal text naming the operation.
  std::optional<std::string> check(std::string_view label, std::string_view operation) const override;
  // The opener's URL scope ("mailto:*", "tel:*", "http://*", "https://*").
  const shell::UrlScope& opener_scope() const override;

  // A global scope by name, e.g. "opener:url"; nullptr when there is none.
  const shell::UrlScope* scope(std::string_view name) const;

  const OperationTable& allowed() const { return allowed_; }
  const OperationTable& denied() const { return denied_; }

 private:
  OperationTable allowed_;
  OperationTable denied_;  // none in this program
  std::map<std::string, shell::UrlScope, std::less<>> global_scopes_;
  shell::UrlScope no_scope_;
};

}  // namespace kelvaro::context
