#pragma once
// The tray icon on the desktop's indicator service (libayatana-appindicator3, else libappindicator3, loaded at run
// time). Without either library, or without a tray host, the tray keeps its state and shows nothing.
#include <functional>
#include <memory>

#include "platform/shell/desktop.hpp"

namespace kelvaro::shell {

class TrayImpl final : public Tray {
 public:
  // Runs a tray change on the UI thread and waits for it.
  using UiCall = std::function<Result<void>(std::function<Result<void>()>)>;
  [[nodiscard]] static Result<std::unique_ptr<TrayImpl>> build(TrayOptions options, UiCall ui);
  ~TrayImpl() override;

  [[nodiscard]] Result<void> set_item_text(std::string_view item_id, std::string_view text) override;
  [[nodiscard]] Result<void> set_item_enabled(std::string_view item_id, bool enabled) override;
  [[nodiscard]] Result<void> set_tooltip(std::string_view text) override;
  [[nodiscard]] Result<void> set_visible(bool visible) override;

  // For tests: what the menu holds now (UI thread).
  struct ItemState {
    std::string id;
    std::string text;
    bool enabled;
    bool separator;
  };
  std::vector<ItemState> items() const;
  std::string tooltip() const;
  bool visible() const;
  bool indicator_loaded() const;
  // Activates an item as a click in the menu would (UI thread).
  void activate(std::string_view item_id);

  struct State;

 private:
  explicit TrayImpl(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kelvaro::shell
