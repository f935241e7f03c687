#pragma once
// Per-window access control of the shell's own operations (window handling, events, notifications, the opener).
// The program's own commands are never checked here.
//
// Operation names the shell itself implements (a capability grants them by these names):
//   "event:listen", "event:unlisten",
//   "window:minimize", "window:close", "window:start_dragging", "window:toggle_maximize", "window:refresh_tooltip",
//   "notification:is_permission_granted", "notification:request_permission", "notification:notify",
//   "opener:open_url".
// Any other "area:name" a page calls is checked as well and, when granted, answered "not supported by this shell".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::shell {

// `pattern` with '*' standing for any run of characters (also empty, also '/'); everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// The URL scope of the opener: a URL is opened only when it matches an allow pattern and no deny pattern.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool allows(std::string_view url) const;
};

class PermissionCheck {
 public:
  virtual ~PermissionCheck() = default;
  // nullopt when `label`'s window may call `operation`; otherwise the refusal text, which names the operation.
  // Called on the UI thread.
  virtual std::optional<std::string> check(std::string_view label, std::string_view operation) const = 0;
  // The scope "opener:open_url" applies on top of the grant.
  virtual const UrlScope& opener_scope() const = 0;
};

// The refusal text of the shell for an operation a window may not call.
std::string refusal_text(std::string_view label, std::string_view operation);

// A ready-made check: operation → window-label patterns (glob_match), plus the opener's scope. Nothing not listed
// is granted.
class AccessTable final : public PermissionCheck {
 public:
  struct Grant {
    std::string operation;
    std::vector<std::string> windows;
  };
  AccessTable(std::vector<Grant> grants, UrlScope scope) : grants_(std::move(grants)), scope_(std::move(scope)) {}
  std::optional<std::string> check(std::string_view label, std::string_view operation) const override;
  const UrlScope& opener_scope() const override { return scope_; }

 private:
  std::vector<Grant> grants_;
  UrlScope scope_;
};

}  // namespace kelvaro::shell
