#include "app_tracker/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <idn2.h>

#include "platform/base/utf8.hpp"

namespace kelvaro::app_tracker {
namespace {

constexpr std::array<std::string_view, 11> kKnownSchemes = {"http://",
                                                            "https://",
                                                            "ftp://",
                                                            "file://",
                                                            "about:",
                                                            "chrome://",
                                                            "edge://",
                                                            "vivaldi://",
                                                            "opera://",
                                                            "moz-extension://",
                                                            "chrome-extension://"};

bool starts_with_known_scheme(std::string_view t) {
  for (auto s : kKnownSchemes) {
    if (t.starts_with(s)) return true;
  }
  return false;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// The full stop and the three ideographic and full-width forms that UTS #46 maps to it.
std::size_t dot_length_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  for (std::string_view dot : {"\u3002", "\uFF0E", "\uFF61"}) {
    if (s.substr(i, dot.size()) == dot) return dot.size();
  }
  return 0;
}

// Domain to ASCII. Labels of plain ASCII are only lower-cased; every other label goes through UTS #46 (case
// folding, width and compatibility mapping, normalisation, validity) and Punycode in libidn2. Labels are split
// first, so libidn2's hyphen and length checks, which URL hosts do not make, never reject an ASCII label.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t dot = i < domain.size() ? dot_length_at(domain, i) : 0;
    if (i < domain.size() && dot == 0) continue;
    const std::string_view label = domain.substr(start, i - start);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !starts_with_ace_prefix(label)) {
      for (char c : label) out += lower(c);
    } else {
      // libidn2 reads a C string: a NUL would end the label early. NUL is a forbidden host code point anyway.
      if (label.find('\0') != std::string_view::npos) return std::nullopt;
      char* mapped = nullptr;
      const std::string text(label);
      const int rc = idn2_to_ascii_8z(text.c_str(), &mapped, IDN2_NONTRANSITIONAL);
      std::optional<std::string> result;
      if (rc == IDN2_OK && mapped != nullptr) result = mapped;
      idn2_free(mapped);
      if (!result) return std::nullopt;
      for (char c : *result) out += lower(c);
    }
    if (i >= domain.size()) break;
    out += '.';
    i += dot - 1;
    start = i + 1;
  }
  return out;
}

// One IPv4 number part (decimal, 0x hex, leading-zero octal); none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFULL * 256) return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      i -= static_cast<std::size_t>(length);
      int seen = 0;
      while (i < s.size()) {
        int v = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          const int d = s[i] - '0';
          if (v == -1) {
            v = d;
          } else if (v == 0) {
            return std::nullopt;
          } else {
            v = v * 10 + d;
          }
          if (v > 255) return std::nullopt;
          ++i;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 256 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    int len = 0;
    while (k + len < 8 && a[static_cast<std::size_t>(k + len)] == 0) ++len;
    if (len > best_len) {
      best = k;
      best_len = len;
    }
    k += len == 0 ? 1 : len;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char* hex = "0123456789abcdef";
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (best == k) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    std::uint16_t v = a[static_cast<std::size_t>(k)];
    do {
      piece_text.insert(piece_text.begin(), hex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece_text;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> opaque_host(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '%' && forbidden_host_char(c)) return std::nullopt;
    if (c <= 0x1F || c >= 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> host_parse(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return opaque_host(input);
  const std::string decoded = percent_decode(input);
  if (!utf8::is_valid(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> url_host(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines inside are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() &&
         (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  std::string scheme;
  for (char c : s.substr(0, colon)) scheme += lower(c);
  std::string_view rest = s.substr(colon + 1);

  const bool file = scheme == "file";
  const bool special =
      file || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;  // no authority
    rest.remove_prefix(2);
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);

  if (file) {
    auto host = host_parse(authority, true);
    if (authority.empty() || !host || *host == "localhost") return std::nullopt;
    return host;
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // The port follows the last ':' outside brackets; it must be digits and at most 65535.
  std::string_view host_text = authority;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      const std::string_view port = authority.substr(i + 1);
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
      }
      if (value > 65535) return std::nullopt;
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = host_parse(host_text, special);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

bool looks_like_url(std::string_view text) {
  const std::string_view t = utf8::trim_unicode_space(text);
  if (t.empty()) return false;
  if (starts_with_known_scheme(t)) return true;
  if (utf8::contains_unicode_space(t)) return false;
  const std::string_view host_part = t.substr(0, t.find_first_of("/?#"));
  const std::string_view host = host_part.substr(0, host_part.find(':'));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  const auto labels = split_dots(host);
  if (labels.size() < 2) return false;
  for (auto l : labels) {
    if (l.empty()) return false;
  }
  const std::string_view last = labels.back();
  if (last.size() < 2) return false;
  for (char c : last) {
    if (!is_alpha(c)) return false;
  }
  return true;
}

std::optional<std::string> reduce_to_host(std::string_view address) {
  const std::string_view t = utf8::trim_unicode_space(address);
  if (starts_with_known_scheme(t)) return url_host(t);
  if (looks_like_url(t)) return url_host("https://" + std::string(t));
  return std::nullopt;
}

}  // namespace kelvaro::app_tracker
