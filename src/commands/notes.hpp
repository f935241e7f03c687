#pragma once
// The work-note commands: whether the organisation asks for notes, storing and listing the signed-in member's notes,
// and the notes window. Notes are only stored here; the sync engine uploads them at its next regular cycle.
// Blocking (database): run on the blocking pool.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include "commands/arguments.hpp"
#include "commands/context.hpp"
#include "commands/result.hpp"
#include "db/models/note.hpp"
#include "platform/base/result.hpp"

namespace kelvaro::commands {

inline constexpr std::size_t kMaxNoteChars = 500;  // Unicode scalar values, after cleaning and trimming

// The text a note is stored with: ASCII control characters other than tab, line feed and carriage return removed,
// then Unicode white space trimmed at both ends. Fails with "note content cannot be empty" or "note content exceeds
// 500 characters (got {})".
[[nodiscard]] Result<std::string> clean_note_content(std::string_view raw);

// The `require_notes` switch of the tracking settings in effect (false before they are registered).
bool require_notes(const app::AppHandle& app);
// Stores a note of the signed-in member for `project_id` (taken as given); "no active profile" when nobody is
// signed in, checked before the content.
[[nodiscard]] Result<db::Note> add_note(const app::AppHandle& app, std::string_view project_id,
                                        std::string_view content);
// The signed-in member's notes created at or after `since`, newest first; none when nobody is signed in.
[[nodiscard]] Result<std::vector<db::Note>> list_session_notes(const app::AppHandle& app, std::string_view since);

// The page's bodies over the three above: the switch, the stored row, the rows (blocking: run on the blocking pool).
[[nodiscard]] Answer cmd_get_require_notes(const Context& ctx, const NoArgs&);
[[nodiscard]] Answer cmd_add_note(const Context& ctx, const std::pair<std::string, std::string>& project_and_content);
[[nodiscard]] Answer cmd_list_session_notes(const Context& ctx, const std::string& since);

}  // namespace kelvaro::commands
