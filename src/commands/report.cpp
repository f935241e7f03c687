#include "commands/report.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

#ifndef KELVARO_VERSION
#define KELVARO_VERSION "1.0.33"
#endif

namespace kelvaro::commands {
namespace {

constexpr std::string_view kReportLog = "kelvaro_lib::report::commands";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// "app.log" has the extension "log"; ".log", "app.LOG" and "app.log.1" do not.
bool has_log_extension(const std::filesystem::path& name) {
  const std::string text = name.string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(text).substr(dot + 1);
  return ext == "log";
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read in blocks: a log file runs to megabytes, which a character at a time takes seconds for.
  std::string data;
  char block[64 * 1024];
  while (in.read(block, sizeof block) || in.gcount() > 0) data.append(block, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return data;
}

std::size_t report_scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::optional<crash::Attachment> read_recent_log_attachment(const std::filesystem::path& log_dir) {
  struct Entry {
    std::filesystem::path path;
    std::filesystem::file_time_type mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(log_dir, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (!utf8::is_valid(name) || !has_log_extension(path.filename())) continue;
    std::error_code mec;
    const auto mtime = std::filesystem::last_write_time(path, mec);
    if (mec) continue;
    entries.push_back({path, mtime});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  if (entries.empty()) return std::nullopt;

  crash::Attachment out;
  out.filename = utf8::lossy(entries.front().path.filename().string());
  out.content_type = "text/plain";
  const std::size_t chosen = std::min<std::size_t>(entries.size(), 2);
  std::string joined;
  for (std::size_t i = chosen; i-- > 0;) {
    if (auto data = read_whole(entries[i].path)) joined += *data;
  }
  if (joined.empty()) return std::nullopt;
  // Scrubbed before the cut, so that a cut cannot split a credential into a piece the scrubber no longer knows.
  std::string scrubbed = crash::scrub_text(joined);
  if (scrubbed.size() > kLogTailBytes) scrubbed.erase(0, scrubbed.size() - kLogTailBytes);
  out.data = std::move(scrubbed);
  return out;
}

json::OrderedJson config_extra(std::string_view app_version, std::string_view org_id, std::string_view user_remote_id,
                               const TrackingSettings& s) {
  json::OrderedJson settings;
  settings["amountOfScreenshotsPerInterval"] = s.amount_of_screenshots_per_interval;
  settings["appTrackingEnabled"] = s.app_tracking_enabled;
  settings["fullUrlTrackingEnabled"] = s.full_url_tracking_enabled;
  settings["idleDetectionEnabled"] = s.idle_detection_enabled;
  settings["idleTimeoutSeconds"] = s.idle_timeout_seconds;
  settings["keepIdleMode"] = std::string(display_text(s.keep_idle_mode));
  settings["requireNotes"] = s.require_notes;
  settings["screenshotsEnabled"] = s.screenshots_enabled;
  json::OrderedJson config;
  config["appVersion"] = std::string(app_version);
  config["orgId"] = std::string(org_id);
  config["os"] = fmt::format("linux {}", kArch);
  config["settings"] = std::move(settings);
  config["userRemoteId"] = std::string(user_remote_id);
  return config;
}

Answer cmd_submit_error_report(const Context& ctx, const std::string& description) {
  const app::AppHandle& app = ctx.app;
  const std::string_view trimmed = utf8::trim_unicode_space(description);
  if (trimmed.empty()) return fail(std::string(kEmptyDescriptionText));
  // Without a client the report would be dropped while the page said it was sent.
  if (!app.reporter || !app.reporter->active()) return fail(std::string(kNoReportServiceText));

  std::string org_id;
  std::string user_remote_id;
  if (auto pool = app.registry->pool.get()) {
    if (auto user = db::User::get_current(*pool); user && *user) {
      user_remote_id = (*user)->remote_id;
      org_id = (*user)->org_id.value_or("");
    }
  }
  TrackingSettings settings;
  if (auto shared = app.registry->tracking_settings.get()) settings = shared->get();

  crash::Scope scope;
  scope.tags["report_type"] = "user_error_report";
  scope.extras["config"] = config_extra(KELVARO_VERSION, org_id, user_remote_id, settings);
  auto attachment = read_recent_log_attachment(app::log_dir(app.data_dir));
  const bool attached = attachment.has_value();
  if (attachment) scope.attachments.push_back(std::move(*attachment));
  (void)app.reporter->capture_message(fmt::format("User error report: {}", trimmed), crash::Level::Info, scope);
  log::info(kReportLog, "[report] user error report submitted (len={}, log_attached={})", report_scalar_count(trimmed),
            attached);
  return json::OrderedJson(nullptr);
}

}  // namespace kelvaro::commands
