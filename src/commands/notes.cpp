#include "commands/notes.hpp"

#include <fmt/format.h>

#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

namespace kelvaro::commands {
namespace {

constexpr std::string_view kNotesLog = "kelvaro_lib::notes::commands";

bool removed(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Unicode scalar values of valid UTF-8: every byte that is not a continuation byte starts one.
std::size_t note_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

Result<std::string> clean_note_content(std::string_view raw) {
  // Byte-wise is exact: in UTF-8 no byte of a multi-byte character is below 0x80.
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (!removed(static_cast<unsigned char>(c))) cleaned.push_back(c);
  }
  const std::string_view trimmed = utf8::trim_unicode_space(cleaned);
  if (trimmed.empty()) return fail("note content cannot be empty");
  const std::size_t chars = note_scalar_count(trimmed);
  if (chars > kMaxNoteChars)
    return fail(fmt::format("note content exceeds {} characters (got {})", kMaxNoteChars, chars));
  return std::string(trimmed);
}

bool require_notes(const app::AppHandle& app) {
  auto settings = app.registry->tracking_settings.get();
  if (!settings) return false;
  return settings->with([](const TrackingSettings& s) { return s.require_notes; });
}

Result<db::Note> add_note(const app::AppHandle& app, std::string_view project_id, std::string_view content) {
  auto pool = app.registry->pool.get();
  if (!pool) return fail("no active profile");
  auto user = db::User::get_current(*pool);
  if (!user) return tl::unexpected(user.error());
  if (!*user) return fail("no active profile");
  auto text = clean_note_content(content);
  if (!text) return tl::unexpected(text.error());
  auto note = db::Note::create(*pool, (*user)->id, project_id, *text, *app.clock);
  if (!note) return tl::unexpected(note.error());
  log::info(kNotesLog, "[notes] added note client_id={} project={} len={}", note->client_note_id,
            log::escape(note->project_id), note_scalar_count(note->content));
  return note;
}

Result<std::vector<db::Note>> list_session_notes(const app::AppHandle& app, std::string_view since) {
  auto pool = app.registry->pool.get();
  if (!pool) return std::vector<db::Note>{};
  auto user = db::User::get_current(*pool);
  if (!user) return tl::unexpected(user.error());
  if (!*user) return std::vector<db::Note>{};
  return db::Note::list_for_profile_since(*pool, (*user)->id, since);
}

Answer cmd_get_require_notes(const Context& ctx, const NoArgs&) {
  return json::OrderedJson(require_notes(ctx.app));
}

Answer cmd_add_note(const Context& ctx, const std::pair<std::string, std::string>& project_and_content) {
  KELVARO_TRY(note, add_note(ctx.app, project_and_content.first, project_and_content.second));
  return note.to_json();
}

Answer cmd_list_session_notes(const Context& ctx, const std::string& since) {
  KELVARO_TRY(notes, list_session_notes(ctx.app, since));
  auto out = json::OrderedJson::array();
  for (const auto& n : notes) out.push_back(n.to_json());
  return out;
}

}  // namespace kelvaro::commands
