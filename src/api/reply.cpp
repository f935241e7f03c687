#include "api/reply.hpp"

#include <fmt/format.h>

namespace kelvaro::api::detail {
namespace {

constexpr std::size_t kLogBodyCap = 4096;

}  // namespace

std::string body_for_log(std::string_view body) {
  if (body.size() <= kLogBodyCap) return log::escape(body);
  // Cut on a UTF-8 character boundary.
  std::size_t cut = kLogBodyCap;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", log::escape(body.substr(0, cut)), body.size());
}

std::string invalid_org_id_text(std::string_view path_template, std::string_view org_id) {
  return fmt::format("Refusing to call {} with invalid organization id '{}'", path_template, org_id);
}

}  // namespace kelvaro::api::detail
