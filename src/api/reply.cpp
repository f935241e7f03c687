#include "api/reply.hpp"

#include <cctype>

#include <fmt/format.h>

namespace kelvaro::api::detail {
namespace {

constexpr std::size_t kLogBodyCap = 4096;

bool hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

bool iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string body_for_log(std::string_view body) {
  if (body.size() <= kLogBodyCap) return log::escape(body);
  // Cut on a UTF-8 character boundary.
  std::size_t cut = kLogBodyCap;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", log::escape(body.substr(0, cut)), body.size());
}

bool parses_as_uuid(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated(id.substr(1, 36));
  if (iequal_prefix(id, "urn:uuid:")) return hyphenated(id.substr(9));
  return hyphenated(id);
}

std::string invalid_org_id_text(std::string_view path_template, std::string_view org_id) {
  return fmt::format("Refusing to call {} with invalid organization id '{}'", path_template, org_id);
}

}  // namespace kelvaro::api::detail
