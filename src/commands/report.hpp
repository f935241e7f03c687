#pragma once
// The error-report commands: the user's description goes to the crash-report service as one message, with the
// configuration in effect and the tail of the two newest log files attached; and the report window.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "commands/result.hpp"
#include "models/tracking_settings.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"
#include "platform/crash/crash.hpp"

namespace kelvaro::commands {

inline constexpr std::size_t kLogTailBytes = 5'242'880;
inline constexpr std::string_view kEmptyDescriptionText = "Please describe the error.";
inline constexpr std::string_view kNoReportServiceText =
    "Error reports cannot be sent: this build has no crash-report address.";

// The newest two "*.log" files of `log_dir` (older first, joined), scrubbed of credentials and cut to their last
// kLogTailBytes bytes, named after the newest file. None when the directory cannot be listed or nothing was read.
std::optional<crash::Attachment> read_recent_log_attachment(const std::filesystem::path& log_dir);

// The "config" extra: keys in ascending byte order, the settings object likewise.
json::OrderedJson config_extra(std::string_view app_version, std::string_view org_id, std::string_view user_remote_id,
                               const TrackingSettings& settings);

// Sends the report. Fails with kEmptyDescriptionText for a blank description, and with kNoReportServiceText when
// the process has no active crash-report client (nothing would be delivered). Blocking (database, files): run it
// on the blocking pool.
[[nodiscard]] Answer cmd_submit_error_report(const Context& ctx, const std::string& description);

}  // namespace kelvaro::commands
