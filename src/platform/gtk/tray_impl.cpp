#include "platform/gtk/tray_impl.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/base/log.hpp"

namespace kelvaro::shell {
namespace {

constexpr std::string_view kTrayImplTarget = "kelvaro_lib::platform::shell::tray";

// The few entry points of the indicator library we use, declared here so nothing links against it.
struct Indicator {
  void* lib = nullptr;
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* self, int status) = nullptr;
  void (*set_menu)(void* self, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* self, const char* path) = nullptr;
  void (*set_icon_full)(void* self, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(void* self, const char* title) = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;

  bool load() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!lib) continue;
      create = reinterpret_cast<decltype(create)>(dlsym(lib, "app_indicator_new"));
      set_status = reinterpret_cast<decltype(set_status)>(dlsym(lib, "app_indicator_set_status"));
      set_menu = reinterpret_cast<decltype(set_menu)>(dlsym(lib, "app_indicator_set_menu"));
      set_icon_theme_path =
          reinterpret_cast<decltype(set_icon_theme_path)>(dlsym(lib, "app_indicator_set_icon_theme_path"));
      set_icon_full = reinterpret_cast<decltype(set_icon_full)>(dlsym(lib, "app_indicator_set_icon_full"));
      set_title = reinterpret_cast<decltype(set_title)>(dlsym(lib, "app_indicator_set_title"));
      if (create && set_status && set_menu && set_icon_theme_path && set_icon_full && set_title) return true;
      dlclose(lib);
      lib = nullptr;
    }
    return false;
  }
};

// "CmdOrCtrl+Q" → "<Control>q", "CmdOrCtrl+," → "<Control>comma".
std::string gtk_accelerator(std::string_view spec) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto plus = spec.find('+', start);
    // A '+' as the key itself ("Ctrl++") ends the spec.
    if (plus == start && plus + 1 == spec.size()) plus = std::string_view::npos;
    std::string part(spec.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      out += "<Control>";
    else if (part == "Shift")
      out += "<Shift>";
    else if (part == "Alt")
      out += "<Alt>";
    else if (part == "Super" || part == "Cmd" || part == "Command")
      out += "<Super>";
    start = plus + 1;
  }
  if (key == ",")
    key = "comma";
  else if (key == ".")
    key = "period";
  else if (key == "+")
    key = "plus";
  else if (key.size() == 1)
    key = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
  return key.empty() ? std::string() : out + key;
}

}  // namespace

struct TrayImpl::State {
  TrayOptions opts;
  UiCall ui;
  Indicator ind;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> widgets;
  std::vector<ItemState> items;
  std::string tooltip;
  bool visible = true;
  std::string icon_dir;

  ItemState* item(std::string_view id) {
    for (auto& i : items)
      if (!i.separator && i.id == id) return &i;
    return nullptr;
  }
  GtkWidget* widget(std::string_view id) {
    for (auto& [wid, w] : widgets)
      if (wid == id) return w;
    return nullptr;
  }
};

namespace {
struct Activation {
  TrayImpl::State* state;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (a->state->opts.on_menu) a->state->opts.on_menu(a->id);
}
}  // namespace

TrayImpl::TrayImpl(std::unique_ptr<State> state) : s_(std::move(state)) {}

TrayImpl::~TrayImpl() {
  if (s_->menu) gtk_widget_destroy(s_->menu);
  if (s_->accel) g_object_unref(s_->accel);
  if (s_->indicator) g_object_unref(s_->indicator);
  if (!s_->icon_dir.empty()) {
    const std::string png = s_->icon_dir + "/kelvaro-tray.png";
    g_remove(png.c_str());
    g_rmdir(s_->icon_dir.c_str());
  }
}

Result<std::unique_ptr<TrayImpl>> TrayImpl::build(TrayOptions options, UiCall ui) {
  auto s = std::make_unique<State>();
  s->opts = std::move(options);
  s->ui = std::move(ui);
  s->tooltip = s->opts.tooltip;
  s->menu = gtk_menu_new();
  g_object_ref_sink(s->menu);
  s->accel = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(s->menu), s->accel);
  for (const auto& it : s->opts.items) {
    GtkWidget* w = nullptr;
    if (it.kind == TrayItem::Kind::Separator) {
      w = gtk_separator_menu_item_new();
      s->items.push_back({"", "", false, true});
    } else {
      if (it.id.empty()) return fail("a tray menu item needs an identifier");
      w = gtk_menu_item_new_with_label(it.text.c_str());
      gtk_widget_set_sensitive(w, it.enabled);
      if (!it.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtk_accelerator(it.accelerator).c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(w, "activate", s->accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(
          w, "activate", G_CALLBACK(on_item_activate), new Activation{s.get(), it.id},
          [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags{});
      s->widgets.emplace_back(it.id, w);
      s->items.push_back({it.id, it.text, it.enabled, false});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), w);
    gtk_widget_show(w);
  }

  if (!s->ind.load()) {
    log::warn(kTrayImplTarget,
              "[tray] no indicator library (libayatana-appindicator3 or libappindicator3) — no tray icon");
    return std::unique_ptr<TrayImpl>(new TrayImpl(std::move(s)));
  }
  // The indicator takes its icon by name from a theme directory: an installed program's icon is in its theme; a
  // program run from its build tree writes the image into a private one.
  std::string icon_name = s->opts.icon_name;
  std::string theme_path = s->opts.icon_theme_path;
  if (icon_name.empty() && !s->opts.icon_rgba.empty()) {
    const int size = s->opts.icon_size;
    if (s->opts.icon_rgba.size() == static_cast<std::size_t>(size) * size * 4) {
      GError* err = nullptr;
      char* dir = g_dir_make_tmp("kelvaro-tray-XXXXXX", &err);  // mode 0700
      if (dir) {
        s->icon_dir = dir;
        g_free(dir);
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(s->opts.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                                 size * 4, nullptr, nullptr);
        const std::string png = s->icon_dir + "/kelvaro-tray.png";
        if (gdk_pixbuf_save(pb, png.c_str(), "png", &err, nullptr)) {
          icon_name = "kelvaro-tray";
          theme_path = s->icon_dir;
        }
        g_object_unref(pb);
      }
      if (err) {
        log::warn(kTrayImplTarget, "[tray] tray icon image not written: {}", err->message);
        g_clear_error(&err);
      }
    }
  }
  s->indicator = s->ind.create(s->opts.id.c_str(), icon_name.c_str(), Indicator::kCategoryApplicationStatus);
  if (!s->indicator) return fail("the tray icon could not be created");
  if (!theme_path.empty()) s->ind.set_icon_theme_path(s->indicator, theme_path.c_str());
  if (!icon_name.empty()) s->ind.set_icon_full(s->indicator, icon_name.c_str(), s->opts.tooltip.c_str());
  s->ind.set_title(s->indicator, s->opts.tooltip.c_str());
  s->ind.set_menu(s->indicator, GTK_MENU(s->menu));
  s->ind.set_status(s->indicator, Indicator::kStatusActive);
  return std::unique_ptr<TrayImpl>(new TrayImpl(std::move(s)));
}

Result<void> TrayImpl::set_item_text(std::string_view item_id, std::string_view text) {
  return s_->ui([this, id = std::string(item_id), t = std::string(text)]() -> Result<void> {
    ItemState* i = s_->item(id);
    if (!i) return fail(fmt::format("tray menu item not found: {}", id));
    i->text = t;
    gtk_menu_item_set_label(GTK_MENU_ITEM(s_->widget(id)), t.c_str());
    return {};
  });
}

Result<void> TrayImpl::set_item_enabled(std::string_view item_id, bool enabled) {
  return s_->ui([this, id = std::string(item_id), enabled]() -> Result<void> {
    ItemState* i = s_->item(id);
    if (!i) return fail(fmt::format("tray menu item not found: {}", id));
    i->enabled = enabled;
    gtk_widget_set_sensitive(s_->widget(id), enabled);
    return {};
  });
}

Result<void> TrayImpl::set_tooltip(std::string_view text) {
  return s_->ui([this, t = std::string(text)]() -> Result<void> {
    s_->tooltip = t;
    // Indicators have no tooltip of their own; their title is what hosts show for it.
    if (s_->indicator) s_->ind.set_title(s_->indicator, t.c_str());
    return {};
  });
}

Result<void> TrayImpl::set_visible(bool visible) {
  return s_->ui([this, visible]() -> Result<void> {
    s_->visible = visible;
    if (s_->indicator)
      s_->ind.set_status(s_->indicator, visible ? Indicator::kStatusActive : Indicator::kStatusPassive);
    return {};
  });
}

std::vector<TrayImpl::ItemState> TrayImpl::items() const {
  return s_->items;
}
std::string TrayImpl::tooltip() const {
  return s_->tooltip;
}
bool TrayImpl::visible() const {
  return s_->visible;
}
bool TrayImpl::indicator_loaded() const {
  return s_->indicator != nullptr;
}

void TrayImpl::activate(std::string_view item_id) {
  if (GtkWidget* w = s_->widget(item_id)) gtk_menu_item_activate(GTK_MENU_ITEM(w));
}

}  // namespace kelvaro::shell
