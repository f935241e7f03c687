#pragma once
// The login-autostart entry: "{config}/autostart/{name}.desktop", a desktop entry that starts `executable` without
// arguments. `config_dir` is the XDG config home ($XDG_CONFIG_HOME, else ~/.config); see default_config_dir().
#include <filesystem>
#include <string>

#include "platform/shell/desktop.hpp"

namespace kelvaro::shell {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_dir, std::string name, std::filesystem::path executable);
  [[nodiscard]] Result<void> enable() override;
  [[nodiscard]] Result<void> disable() override;
  [[nodiscard]] Result<bool> is_enabled() override;

  const std::filesystem::path& entry_path() const { return entry_; }
  // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
  [[nodiscard]] static Result<std::filesystem::path> default_config_dir();
  // The running program's executable (/proc/self/exe).
  [[nodiscard]] static Result<std::filesystem::path> current_executable();
  // The Exec= value for `exe`: quoted and escaped as desktop entries require.
  static std::string exec_value(const std::filesystem::path& exe);

 private:
  std::string name_;
  std::filesystem::path exe_;
  std::filesystem::path entry_;
};

}  // namespace kelvaro::shell
