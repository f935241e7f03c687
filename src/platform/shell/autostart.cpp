#include "platform/shell/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace kelvaro::shell {
namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path config_dir, std::string name, fs::path executable)
    : name_(std::move(name)), exe_(std::move(executable)) {
  entry_ = std::move(config_dir) / "autostart" / (name_ + ".desktop");
}

Result<fs::path> XdgAutostart::default_config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return fail("no home directory for the autostart entry");
}

Result<fs::path> XdgAutostart::current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot resolve the program's executable: {}", ec.message()));
  return p;
}

std::string XdgAutostart::exec_value(const fs::path& exe) {
  // Exec quoting: inside double quotes, '"', '`', '$' and '\' take a backslash; '%' is doubled (field codes).
  // The whole value is then a desktop-entry string, in which '\' itself is escaped once more.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

Result<void> XdgAutostart::enable() {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", entry_.parent_path().string(), ec.message()));
  const std::string body = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nComment={}startup script\nExec={}\n"
      "StartupNotify=false\nTerminal=false\n",
      name_, name_, exec_value(exe_));
  // Write beside the entry and rename, so a reader never sees half a file.
  const fs::path tmp = entry_.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return fail(fmt::format("cannot write {}", tmp.string()));
    f << body;
    f.flush();
    if (!f) return fail(fmt::format("cannot write {}", tmp.string()));
  }
  fs::rename(tmp, entry_, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("cannot write {}", entry_.string()));
  }
  return {};
}

Result<void> XdgAutostart::disable() {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return fail(fmt::format("cannot remove {}: {}", entry_.string(), ec.message()));
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  const bool present = fs::exists(entry_, ec);
  if (ec) return fail(fmt::format("cannot read {}: {}", entry_.string(), ec.message()));
  return present;
}

}  // namespace kelvaro::shell
