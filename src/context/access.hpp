#pragma once
// The access authority: which shell operations the page of each window may call, and the URL scope of the opener.
// The program's own commands are not in it and are never refused by it. Read-only and lock-free once built.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace kelvaro::context {

// A compiled glob: '*' matches any run of characters, '?' one character; everything else matches itself.
class Pattern {
 public:
  static Result<Pattern> compile(std::string_view glob);
  bool matches(std::string_view text) const;
  const std::string& text() const { return glob_; }

 private:
  std::string glob_;
};

struct Grant {
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  bool local = true;  // granted to the program's own pages only
};

struct UrlScope {
  std::vector<Pattern> allow;
  std::vector<Pattern> deny;
  // A URL is in scope when it matches an allow pattern and no deny pattern.
  bool permits(std::string_view url) const;
};

class AccessAuthority {
 public:
  AccessAuthority() = default;
  AccessAuthority(std::map<std::string, std::vector<Grant>, std::less<>> allowed,
                  std::map<std::string, UrlScope, std::less<>> scopes)
      : allowed_(std::move(allowed)), global_scopes_(std::move(scopes)) {}

  // Whether the page in window `label` may call shell operation `operation` ("window:minimize"). `local_origin`
  // is false for any page that is not the program's own.
  bool allows(std::string_view operation, std::string_view label, bool local_origin = true) const;
  // The text a refused call is rejected with; it names the operation.
  static std::string refusal(std::string_view operation, std::string_view label);

  // The global scope of a plug-in, e.g. "opener:url"; nullptr when there is none.
  const UrlScope* scope(std::string_view name) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;  // none in this program
  std::map<std::string, UrlScope, std::less<>> global_scopes_;
};

}  // namespace kelvaro::context
