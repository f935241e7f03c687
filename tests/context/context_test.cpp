#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "context/context.hpp"

namespace kelvaro::context {
namespace {

const char* const kWindows[] = {"main", "idle", "notes", "about", "report", "updates", "privacy", "preferences"};

const ApplicationContext& built() {
  static const ApplicationContext ctx = [] {
    auto c = build_context(AssetTable::embedded());
    if (!c) ADD_FAILURE() << c.error().message;
    return std::move(*c);
  }();
  return ctx;
}

// The source configuration file as it stands in the tree the program was built from.
nlohmann::json source_config() {
  std::ifstream in(KELVARO_APP_CONFIG_FILE);
  EXPECT_TRUE(in) << KELVARO_APP_CONFIG_FILE;
  return nlohmann::json::parse(in);
}

std::optional<std::uint32_t> optional_size(const nlohmann::json& window, const char* key) {
  if (!window.contains(key) || window.at(key).is_null()) return std::nullopt;
  return window.at(key).get<std::uint32_t>();
}

// What the build put into the program is the source configuration, and its version is the project's.
TEST(Context, CarriesTheBuiltInConfiguration) {
  const auto& c = built();
  const nlohmann::json src = source_config();
  EXPECT_EQ(c.config.product_name, src.at("productName").get<std::string>());
  EXPECT_EQ(c.config.identifier, src.at("identifier").get<std::string>());
  EXPECT_EQ(c.config.identifier, "io.kelvaro.app") << "the identifier names the data directory";
  EXPECT_EQ(c.config.version, src.at("version").get<std::string>());
  EXPECT_EQ(c.package_info.version.to_string(), KELVARO_VERSION) << "the configuration and the project disagree";
  EXPECT_EQ(c.package_info.name, c.config.product_name);
  EXPECT_EQ(c.package_info.package_name, src.at("package").at("name").get<std::string>());
  EXPECT_EQ(c.package_info.description, src.at("package").at("description").get<std::string>());
  EXPECT_FALSE(c.package_info.authors.empty());
  EXPECT_EQ(c.config.security.csp.has_value(), !src.at("app").at("security").at("csp").is_null());
  EXPECT_EQ(c.config.security.with_global_shell, src.at("app").at("withGlobalShell").get<bool>());
  EXPECT_EQ(c.isolation, IsolationPattern::Plain);
  EXPECT_TRUE(c.page_global_scripts.empty());
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);

  const nlohmann::json& windows = src.at("app").at("windows");
  ASSERT_EQ(c.config.windows.size(), windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowConfig& w = c.config.windows[i];
    const nlohmann::json& s = windows[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.label, s.at("label").get<std::string>());
    EXPECT_EQ(w.url, s.at("url").get<std::string>());
    EXPECT_EQ(w.title, s.at("title").get<std::string>());
    EXPECT_EQ(w.width, s.at("width").get<std::uint32_t>());
    EXPECT_EQ(w.height, s.at("height").get<std::uint32_t>());
    EXPECT_EQ(w.min_width, optional_size(s, "minWidth"));
    EXPECT_EQ(w.min_height, optional_size(s, "minHeight"));
    EXPECT_EQ(w.max_width, optional_size(s, "maxWidth"));
    EXPECT_EQ(w.max_height, optional_size(s, "maxHeight"));
    const std::pair<const char*, bool> flags[] = {
        {"create", w.create},
        {"center", w.center},
        {"resizable", w.resizable},
        {"minimizable", w.minimizable},
        {"maximizable", w.maximizable},
        {"closable", w.closable},
        {"visible", w.visible},
        {"focus", w.focus},
        {"focusable", w.focusable},
        {"decorations", w.decorations},
        {"fullscreen", w.fullscreen},
        {"maximized", w.maximized},
        {"alwaysOnTop", w.always_on_top},
        {"alwaysOnBottom", w.always_on_bottom},
        {"visibleOnAllWorkspaces", w.visible_on_all_workspaces},
        {"skipTaskbar", w.skip_taskbar},
        {"transparent", w.transparent},
        {"contentProtected", w.content_protected},
    };
    for (const auto& [key, value] : flags) EXPECT_EQ(value, s.at(key).get<bool>()) << key;
    // The window's page is in the page set.
    EXPECT_TRUE(c.assets.get(w.url));
  }
  // The program relies on one window "main", created hidden: it shows only once consent is on record.
  ASSERT_FALSE(c.config.windows.empty());
  EXPECT_EQ(c.config.windows[0].label, "main");
  EXPECT_TRUE(c.config.windows[0].create);
  EXPECT_FALSE(c.config.windows[0].visible);
}

TEST(Context, StartupWindowsForTheShell) {
  const auto windows = startup_windows(built().config);
  ASSERT_EQ(windows.size(), 1u);
  const shell::WindowOptions& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.path, "/index.html");
  EXPECT_EQ(w.title, "Kelvaro");
  EXPECT_EQ(w.inner_size, (shell::Size{410, 580}));
  EXPECT_EQ(w.min_size, (shell::Size{300, 300}));
  EXPECT_EQ(w.max_size, (shell::Size{410, 580}));
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.sticky);
}

TEST(Context, DefaultWindowIconIsRawRgbaOfTheMark) {
  const WindowIcon& icon = built().default_window_icon;
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.rgba[3], 0) << "corners are transparent";
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255);
  EXPECT_GT(icon.rgba[centre + 2], icon.rgba[centre]) << "blue in the middle";
}

TEST(AccessTable, GrantsTheSameOperationsToTheEightWindows) {
  const auto& auth = built().authority;
  EXPECT_EQ(auth.allowed().size(), 122u);
  EXPECT_TRUE(auth.denied().empty());
  std::set<std::string> doubled;
  for (const auto& [op, grants] : auth.allowed()) {
    if (grants.size() == 2) doubled.insert(op);
    EXPECT_LE(grants.size(), 2u) << op;
    for (const char* label : kWindows) EXPECT_TRUE(auth.allows(op, label)) << op << " from " << label;
  }
  EXPECT_EQ(doubled, (std::set<std::string>{"autostart:disable", "autostart:enable", "autostart:is_enabled",
                                            "notification:is_permission_granted", "notification:notify",
                                            "notification:request_permission", "updater:check",
                                            "updater:download_and_install"}));
}

TEST(AccessTable, RefusesWhatIsNotGranted) {
  const auto& auth = built().authority;
  struct Case {
    const char* op;
    const char* label;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"window:minimize", "main", true, true},
      {"window:start_dragging", "idle", true, true},
      {"window:close", "notes", true, true},
      {"window:toggle_maximize", "main", true, true},
      {"window:refresh_tooltip", "notes", true, true},
      {"event:listen", "preferences", true, true},
      {"opener:open_url", "privacy", true, true},
      {"window:hide", "main", true, false},
      {"window:show", "main", true, false},
      {"opener:open_path", "privacy", true, false},
      {"log:log", "main", true, false},
      {"window:minimize", "other", true, false},
      {"window:minimize", "Main", true, false},
      {"window:minimize", "main2", true, false},
      {"window:minimize", "main", false, false},    // a page that is not the program's own
      {"cmd_keep_idle_time", "idle", true, false},  // program commands are not in the table at all
  };
  for (const auto& c : cases) EXPECT_EQ(auth.allows(c.op, c.label, c.local), c.allowed) << c.op << " " << c.label;

  // The shell's gate sees the same table through its interface; a refusal names the operation.
  const shell::PermissionCheck& gate = auth;
  EXPECT_EQ(gate.check("notes", "window:close"), std::nullopt);
  auto refused = gate.check("main", "window:hide");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("window:hide"), std::string::npos) << *refused;
}

TEST(AccessTable, OpenerScope) {
  const shell::UrlScope* scope = built().authority.scope("opener:url");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(&built().authority.opener_scope(), scope);
  const std::pair<const char*, bool> cases[] = {
      {"https://kelvaro.example/privacy", true},
      {"http://example.org", true},
      {"mailto:privacy@example.org", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://x", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(scope->allows(url), ok) << url;
  EXPECT_EQ(built().authority.scope("fs:scope"), nullptr);
}

TEST(Pattern, GlobMatching) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},     {"main", "main2", false},
      {"main", "mai", false},     {"win-*", "win-3", true},
      {"win-*", "win-", true},    {"*", "", true},
      {"w?n", "w?n", true},  // only "*" is special
      {"w?n", "win", false},      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"*.example", "x.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Pattern::compile(c.glob)->matches(c.text), c.match) << c.glob << " " << c.text;
  for (const char* bad : {"", "[ab]", "a\\b"}) EXPECT_FALSE(Pattern::compile(bad)) << bad;
}

TEST(SemVer, ParsesStrictly) {
  EXPECT_EQ(SemVer::parse("1.0.33")->to_string(), "1.0.33");
  EXPECT_EQ(SemVer::parse("2.10.0-rc.1+build.5")->pre_release, "rc.1");
  EXPECT_EQ(SemVer::parse("2.10.0-rc.1+build.5")->to_string(), "2.10.0-rc.1+build.5");
  for (const char* bad :
       {"", "1", "1.0", "1.0.33.4", "01.0.0", "1.0.x", "1..0", "1.0.0-", "1.0.0-01", " 1.0.0", "v1.0.0"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  ApplicationContext ctx = create_context_or_exit(AssetTable::embedded(), [&](AssetTable assets) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return build_context(std::move(assets));
  });
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(ctx.package_info.version.to_string(), "1.0.33");
  EXPECT_TRUE(ctx.assets.lookup("/"));
}

TEST(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_context_or_exit(
                  AssetTable{},
                  [](AssetTable) -> Result<ApplicationContext> { return fail("invalid semantic version \"x\""); }),
              ::testing::ExitedWithCode(101), "generated application context panicked during creation");
  EXPECT_EXIT(create_context_or_exit(
                  AssetTable{}, [](AssetTable) -> Result<ApplicationContext> { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "panicked during creation: boom");
}

}  // namespace
}  // namespace kelvaro::context
