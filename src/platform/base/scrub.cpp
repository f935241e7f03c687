// The scrubber of outside text. One pass per line over the bytes, without std::regex (which recurses per character),
// so lines of any length are scrubbed. Four things are removed: the token values registered with add_secret,
// JSON Web Tokens, the credential after an authorization scheme ("Bearer abc"), and the value of every key whose
// name marks a credential ("password", "token", ... in any letter case), in the forms `key=value`, `key: value`,
// `"key":"value"`, `'key':'value'`, `\"key\":\"value\"` (JSON inside a string) and `%22key%22%3A%22value%22`
// (URL-encoded JSON).
#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/base/scrub.hpp"

#include <string>
#include <vector>

namespace kelvaro::scrub {
namespace {

constexpr std::string_view kFiltered = "[Filtered]";

std::mutex g_secrets_mu;
std::deque<std::string> g_secrets;  // the newest few token values, scrubbed wherever they appear
constexpr std::size_t kSecretsKept = 16;

std::vector<std::string> known_secrets() {
  std::lock_guard lock(g_secrets_mu);
  return {g_secrets.begin(), g_secrets.end()};
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_i(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool key_char(char c) {
  return word_char(c) || c == '-' || c == '.';
}
bool jwt_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}
bool credential_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._~+/=-").find(c) != std::string_view::npos;
}
bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The marks a quote may take in outside text, longest first.
constexpr std::string_view kQuotes[] = {"\\\"", "%22", "\"", "'"};

std::optional<std::string_view> quote_at(std::string_view s, std::size_t i) {
  for (const auto q : kQuotes) {
    if (s.substr(i).starts_with(q) || (q == "%22" && starts_with_i(s.substr(i), q))) return s.substr(i, q.size());
  }
  return std::nullopt;
}

// The length of a key/value separator (":", "=", or their URL-encoded forms) at `i`, or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (i < s.size() && (s[i] == ':' || s[i] == '=')) return 1;
  if (starts_with_i(s.substr(i), "%3A") || starts_with_i(s.substr(i), "%3D")) return 3;
  return 0;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (blank(s[i]) || starts_with_i(s.substr(i), "%20"))) i += s[i] == '%' ? 3 : 1;
  return i;
}

// Where a quoted value that opened with `quote` ends: just past its closing quote, or the end of the line.
std::size_t value_end(std::string_view s, std::size_t i, std::string_view quote) {
  bool escaped = false;  // JSON inside a JSON string: whether the inner text's last character was an escape
  while (i < s.size()) {
    if (quote == "\\\"") {
      // Undo the outer escaping one character at a time: `\\` is `\`, `\"` is `"`; a bare `"` ends the outer
      // string and with it the value.
      if (s[i] == '"') return i;
      const std::size_t width = s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
      const char c = width == 2 ? s[i + 1] : s[i];
      if (c == '"' && width == 2 && !escaped) return i + 2;
      escaped = c == '\\' && width == 2 && !escaped;
      i += width;
      continue;
    }
    if (quote.size() == 1) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == quote[0]) return i + 1;
    } else if (starts_with_i(s.substr(i), quote)) {
      return i + quote.size();
    }
    ++i;
  }
  return s.size();
}

// Words a credential may be introduced by, and the keys that name a credential.
constexpr std::string_view kSchemes[] = {"bearer", "basic"};
constexpr std::string_view kAuthorizationSchemes[] = {"bearer", "basic", "token", "digest", "negotiate"};
constexpr std::string_view kPasswordWords[] = {"password", "passwd", "secret"};

bool names_password(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), lower);
  return std::any_of(std::begin(kPasswordWords), std::end(kPasswordWords),
                     [&](std::string_view w) { return k.find(w) != std::string::npos; });
}

// Where an unquoted value ends. A password may hold spaces, so it runs to the next delimiter (a value removed
// already inside it is passed over whole); other values end at white space.
std::size_t unquoted_end(std::string_view s, std::size_t i, bool spaces_inside) {
  if (s.substr(i).starts_with(kFiltered)) i += kFiltered.size();  // a registered value, already removed
  while (i < s.size()) {
    const char c = s[i];
    if (c == '&' || c == ',' || c == ';' || c == '}' || c == ']' || c == '"' || c == '\'' || c == '\r') break;
    if (c == '%' && (starts_with_i(s.substr(i), "%26") || starts_with_i(s.substr(i), "%2C") ||
                     starts_with_i(s.substr(i), "%22") || starts_with_i(s.substr(i), "%7D"))) {
      break;
    }
    if (blank(c) && !spaces_inside) break;
    if (spaces_inside && s.substr(i).starts_with(kFiltered)) {
      i += kFiltered.size();
      continue;
    }
    ++i;
  }
  if (spaces_inside) {
    while (i > 0 && blank(s[i - 1])) --i;
  }
  return i;
}

// Tries a keyed credential at `i` (the start of a key, after any opening quote). On a match appends the key, its
// separator and the filtered value to `out` and returns where the value ended.
std::optional<std::size_t> keyed_at(std::string_view s, std::size_t key_start, std::optional<std::string_view> open,
                                    std::string& out) {
  std::size_t i = key_start;
  while (i < s.size() && key_char(s[i])) ++i;
  const std::string_view key = s.substr(key_start, i - key_start);
  if (key.empty() || !sensitive_key(key)) return std::nullopt;
  if (open) {
    const auto close = quote_at(s, i);
    if (!close || !iequals(*close, *open)) return std::nullopt;
    i += close->size();
  }
  i = skip_blanks(s, i);
  const std::size_t sep = separator_at(s, i);
  if (sep == 0) return std::nullopt;
  i = skip_blanks(s, i + sep);
  std::string head(s.substr(0, i).substr(key_start));
  if (const auto value_quote = quote_at(s, i)) {
    const std::size_t end = value_end(s, i + value_quote->size(), *value_quote);
    out += head;
    out += *value_quote;
    out += kFiltered;
    out += *value_quote;
    return std::min(s.size(), end);
  }
  if (s.substr(i).starts_with(kFiltered)) {  // a registered value, already removed
    out += head;
    out += kFiltered;
    return i + kFiltered.size();
  }
  if (iequals(key, "authorization")) {
    // "Authorization: Token abc": the scheme stays readable.
    for (const auto scheme : kAuthorizationSchemes) {
      if (starts_with_i(s.substr(i), scheme) && i + scheme.size() < s.size() && blank(s[i + scheme.size()])) {
        // A token of the token schemes is one word, and what follows it is the writer's own text again; Digest's
        // parameters run to the end of the value.
        const std::size_t from = skip_blanks(s, i + scheme.size());
        std::size_t end = from;
        if (scheme == "digest") {
          end = unquoted_end(s, from, true);
        } else if (s.substr(from).starts_with(kFiltered)) {
          end += kFiltered.size();  // a registered value, already removed
        } else {
          while (end < s.size() && credential_char(s[end])) ++end;
        }
        if (end == from) return std::nullopt;
        out += head;
        out += s.substr(i, scheme.size());
        out += ' ';
        out += kFiltered;
        return end;
      }
    }
  }
  const std::size_t end = unquoted_end(s, i, names_password(key) || iequals(key, "authorization"));
  if (end == i) return std::nullopt;
  out += head;
  out += '"';
  out += kFiltered;
  out += '"';
  return end;
}

// "eyJ..." in three dot-separated parts at `i`: its length, or 0.
std::size_t jwt_at(std::string_view s, std::size_t i) {
  if (!s.substr(i).starts_with("eyJ")) return 0;
  std::size_t j = i;
  for (int part = 0; part < 3; ++part) {
    const std::size_t from = j;
    while (j < s.size() && jwt_char(s[j])) ++j;
    if (part < 2) {
      if (j == from || j >= s.size() || s[j] != '.') return 0;
      ++j;
    }
  }
  return j - i;
}

std::string scrub_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const bool at_word_start = i == 0 || !key_char(s[i - 1]);
    if (at_word_start) {
      if (const std::size_t n = jwt_at(s, i)) {
        out += kFiltered;
        i += n;
        continue;
      }
      bool matched = false;
      for (const auto scheme : kSchemes) {
        if (!starts_with_i(s.substr(i), scheme)) continue;
        std::size_t j = i + scheme.size();
        if (j >= s.size() || !blank(s[j])) continue;
        j = skip_blanks(s, j);
        std::size_t end = j;
        while (end < s.size() && credential_char(s[end])) ++end;
        if (end == j) continue;
        out += s.substr(i, scheme.size());
        out += ' ';
        out += kFiltered;
        i = end;
        matched = true;
        break;
      }
      if (matched) continue;
      if (auto end = keyed_at(s, i, std::nullopt, out)) {
        i = *end;
        continue;
      }
    } else if (key_char(s[i])) {
      // The rest of a word: no quote mark is a word's character, and nothing else starts inside a word, so the
      // run is copied whole rather than one byte at a time.
      std::size_t end = i + 1;
      while (end < s.size() && key_char(s[end])) ++end;
      out += s.substr(i, end - i);
      i = end;
      continue;
    }
    if (const auto open = quote_at(s, i)) {
      const std::size_t key_start = i + open->size();
      std::string keyed;
      if (auto end = keyed_at(s, key_start, open, keyed)) {
        out += *open;
        out += keyed;
        i = *end;
        continue;
      }
      out += *open;
      i = key_start;
      continue;
    }
    out += s[i++];
  }
  return out;
}

void replace_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + kFiltered.size())) {
    text.replace(at, what.size(), kFiltered);
  }
}

}  // namespace

bool sensitive_key(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(), lower);
  for (const char* word :
       {"token", "password", "passwd", "secret", "authorization", "cookie", "api_key", "api-key", "apikey"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string text(std::string_view text) {
  std::string whole(text);
  // Registered values first: they are removed whatever surrounds them.
  for (const auto& secret : known_secrets()) replace_all(whole, secret);
  std::string out;
  out.reserve(whole.size());
  std::string_view rest(whole);
  for (;;) {
    const auto nl = rest.find('\n');
    out += scrub_line(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void add_secret(std::string_view secret) {
  if (secret.size() < 6) return;  // too short to be a credential; would scrub ordinary words
  std::lock_guard lock(g_secrets_mu);
  for (const auto& s : g_secrets) {
    if (s == secret) return;
  }
  g_secrets.emplace_back(secret);
  if (g_secrets.size() > kSecretsKept) g_secrets.pop_front();
}

}  // namespace kelvaro::scrub
