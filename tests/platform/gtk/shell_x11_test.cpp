// The shell on a real X server (Xvfb) and a private session bus: pages, the bridge, events, capability, origin
// checks, window events, the tray and the single-instance hand-over. Assertions read the page's DOM through the
// shell.
#include <dirent.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "display_fixture.hpp"
#include "http_recorder.hpp"
#include "platform/base/log.hpp"
#include "platform/gtk/shell.hpp"

namespace kelvaro::shell {
namespace {

using nlohmann::json;

class TableAssets final : public AssetProvider {
 public:
  std::optional<Asset> serve(std::string_view path) const override {
    {
      std::lock_guard lock(mu);
      requested.emplace_back(path);
    }
    static const std::map<std::string, Asset, std::less<>> files = {
        {"/index.html",
         {"text/html", bytes("<!doctype html><html><head><title>t</title><script src=\"/app.js\"></script></head>"
                             "<body><div id=\"root\">ready</div></body></html>")}},
        {"/app.js", {"text/javascript", bytes("window.appLoaded = location.pathname;")}},
    };
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  mutable std::mutex mu;
  mutable std::vector<std::string> requested;

 private:
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

struct FakeOpener final : UrlOpener {
  std::mutex mu;
  std::vector<std::string> opened;
  Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(mu);
    opened.emplace_back(url);
    return {};
  }
};

struct FakeNotifier final : Notifier {
  std::mutex mu;
  std::vector<DesktopNotification> shown;
  Result<void> notify(const DesktopNotification& n) override {
    std::lock_guard lock(mu);
    shown.push_back(n);
    return {};
  }
};

WindowOptions window_options(const std::string& label, const std::string& path, Size size, bool visible) {
  WindowOptions o;
  o.label = label;
  o.path = path;
  o.title = label;
  o.inner_size = size;
  o.visible = visible;
  return o;
}

TrayItem item(TrayItem::Kind kind, const char* id, const char* text, bool enabled = true, const char* accel = "") {
  TrayItem i;
  i.kind = kind;
  i.id = id;
  i.text = text;
  i.enabled = enabled;
  i.accelerator = accel;
  return i;
}

constexpr const char* kAppId = "io.kelvaro.shelltest";

// One shell per test program: GTK and the single-instance name live for the whole process.
struct World {
  test::DisplayFixture display;
  std::shared_ptr<TableAssets> assets = std::make_shared<TableAssets>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::mutex mu;
  std::vector<Invocation> calls;
  std::vector<std::pair<std::string, WindowEventKind>> events;
  std::set<std::string> keep_open;
  std::atomic<int> second_starts{0};
  std::unique_ptr<Shell> shell;

  World() {
    ShellConfig cfg;
    cfg.app_id = kAppId;
    cfg.assets = assets;
    const std::vector<std::string> all = {"main", "idle", "notes", "events-a", "events-b", "closing", "tips"};
    std::vector<AccessTable::Grant> grants;
    for (const char* op :
         {"event:listen", "event:unlisten", "window:close", "notification:notify", "notification:is_permission_granted",
          "notification:request_permission", "opener:open_url", "window:start_dragging", "window:refresh_tooltip"})
      grants.push_back({op, all});
    grants.push_back({"window:minimize", {"main"}});  // not granted to "notes"
    cfg.permissions =
        std::make_shared<AccessTable>(grants, UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
    cfg.opener = opener;
    cfg.notifier = notifier;
    cfg.on_command = [this](const Invocation& inv, const Responder& r) {
      {
        std::lock_guard lock(mu);
        calls.push_back(inv);
      }
      if (inv.command == "echo")
        r.resolve(inv.args);
      else if (inv.command == "fail_text")
        r.reject("Please describe the error.");
      else if (inv.command == "fail_object")
        r.reject_value({{"message", "The organization's tracking policy refused this Start: NOT_ALLOWED"},
                        {"reason", "NOT_ALLOWED"}});
      else if (inv.command == "record") {
        nlohmann::ordered_json record;
        record["zeta"] = 1;
        record["alpha"] = nullptr;
        r.resolve(record);
      } else if (inv.command == "later")  // answered from another thread, after the handler returned
        std::thread([r, args = inv.args] { r.resolve({{"late", args}}); }).detach();
      else
        return false;
      return true;
    };
    cfg.on_window_event = [this](WindowEvent& ev) {
      std::lock_guard lock(mu);
      events.emplace_back(ev.label(), ev.kind());
      if (ev.kind() == WindowEventKind::CloseRequested && keep_open.count(ev.label())) ev.prevent_close();
    };
    cfg.on_second_instance = [this] {
      ++second_starts;
      (void)shell->show("main");
      (void)shell->unminimize("main");
      (void)shell->focus("main");
    };
    cfg.windows.push_back(window_options("main", "/index.html", {410, 580}, false));
    shell = std::make_unique<Shell>(std::move(cfg));
    auto started = shell->start();
    if (!started || *started != Shell::StartResult::Started)
      throw std::runtime_error("shell did not start: " +
                               (started ? std::string("handed over") : started.error().message));
  }
};

World* world = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { world = new World(); }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

Shell& shell() {
  return *world->shell;
}

// Drives the loop until `cond` holds or the deadline passes.
bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool held = cond();
  while (!held && std::chrono::steady_clock::now() < end) {
    shell().iterate(true);
    held = cond();
  }
  g_source_remove(tick);
  return held;
}

json eval(std::string_view label, std::string_view body) {
  auto r = shell().evaluate(label, body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message) << " in: " << body;
  return r ? json::parse(*r) : json();
}

// Opens the window, or loads `path` afresh in one that is open, and returns once that page has loaded. A window that
// navigates still says "loaded" of the page it showed until the new load starts, so the old document is marked first
// and the wait is for a loaded document without the mark: a call made before would land in the page going away and
// never be answered.
void open_window(const std::string& label, const std::string& path = "/index.html") {
  if (!shell().exists(label)) {
    ASSERT_TRUE(shell().create(window_options(label, path, {400, 300}, true)));
    ASSERT_TRUE(pump_until([&] { return shell().page_loaded(label); })) << label;
    return;
  }
  ASSERT_TRUE(pump_until([&] { return shell().page_loaded(label); })) << label;
  ASSERT_EQ(eval(label, "window.replacedByTest = true; return true"), true);
  ASSERT_TRUE(shell().navigate(label, path));
  ASSERT_TRUE(pump_until([&] {
    if (!shell().page_loaded(label)) return false;
    auto fresh = shell().evaluate(label, "return window.replacedByTest === undefined", 1000);
    return fresh && *fresh == "true";
  })) << label;
}

TEST(ShellPages, CurrentPathFollowsThePage) {
  open_window("addr", "/index.html?project_id=a%26b");
  EXPECT_EQ(*shell().current_path("addr"), "/index.html?project_id=a%26b");
  // A navigation made by the page itself is what the window shows now.
  (void)shell().evaluate("addr", "location.href = '/index.html?project_id=c'; return null");
  ASSERT_TRUE(pump_until([] {
    auto p = shell().current_path("addr");
    return p && *p == "/index.html?project_id=c";
  }));
  EXPECT_FALSE(shell().current_path("no-such-window"));
  ASSERT_TRUE(shell().destroy("addr"));
}

TEST(ShellPages, WindowLoadsIndexFromTheTableAsSecureContext) {
  ASSERT_TRUE(pump_until([] { return shell().page_loaded("main"); }));
  EXPECT_EQ(eval("main", "return document.getElementById('root').textContent"), "ready");
  EXPECT_EQ(eval("main", "return window.appLoaded"), "/index.html");
  EXPECT_EQ(eval("main", "return location.href"), "app://localhost/index.html");
  EXPECT_EQ(eval("main", "return window.isSecureContext"), true);
  EXPECT_EQ(eval("main", "return window.__KELVARO__.window.label"), "main");
  // A missing file is a 404 for the page, not a hang.
  EXPECT_EQ(eval("main", "return (await fetch('/nothing.js')).status"), 404);
  // The provider sees the path as it came, still percent-encoded and without the query.
  EXPECT_EQ(eval("main", "return (await fetch('/assets%2Fx.css?v=1')).status"), 404);
  std::lock_guard lock(world->assets->mu);
  EXPECT_NE(std::find(world->assets->requested.begin(), world->assets->requested.end(), "/assets%2Fx.css"),
            world->assets->requested.end());
}

TEST(ShellBridge, CommandsResolveAndReject) {
  open_window("main");
  struct Case {
    const char* call;
    json expected;
  };
  const std::vector<Case> cases = {
      {"invoke('echo', {projectId: 'p-1', n: 5})", {{"ok", {{"projectId", "p-1"}, {"n", 5}}}}},
      {"invoke('echo')", {{"ok", json::object()}}},
      {"invoke('fail_text')", {{"err", "Please describe the error."}}},
      {"invoke('fail_object')",
       {{"err",
         {{"message", "The organization's tracking policy refused this Start: NOT_ALLOWED"},
          {"reason", "NOT_ALLOWED"}}}}},
      {"invoke('later', {x: '\\u2028</script>'})", {{"ok", {{"late", {{"x", "\u2028</script>"}}}}}}},
      {"invoke('no_such_command')", {{"err", "Command no_such_command not found"}}},
      {"invoke('echo', [1, 2])", {{"err", "invalid args for command echo: expected an object"}}},
  };
  for (const auto& c : cases) {
    const std::string body = std::string("const {invoke} = window.__KELVARO__; try { return {ok: await ") + c.call +
                             "}; } catch (e) { return {err: e}; }";
    EXPECT_EQ(eval("main", body), c.expected) << c.call;
  }
  // A record's keys reach the page in the order the command set them.
  EXPECT_EQ(eval("main", "return JSON.stringify(await window.__KELVARO__.invoke('record'))"),
            R"({"zeta":1,"alpha":null})");
  std::lock_guard lock(world->mu);
  ASSERT_FALSE(world->calls.empty());
  EXPECT_EQ(world->calls.front().window, "main");
}

// What a page sends is bounded where the shell reads it: arguments nested so deep that copying them would exhaust the
// UI thread's stack are refused, and so is a text larger than any call, without reaching the command. The page's
// JSON.stringify gives up long before such depths, so the test puts the raw arguments into the message on its way out.
TEST(ShellBridge, OversizedAndOverDeepCallsAreRefused) {
  open_window("main");
  std::size_t before;
  {
    std::lock_guard lock(world->mu);
    before = world->calls.size();
  }
  const std::string send_raw =
      "const port = window.webkit.messageHandlers.kelvaro; const post = port.postMessage; "
      "const send = async (raw) => { port.postMessage = (body) => post.call(port, body.replace('\"args\":{}', "
      "'\"args\":' + raw)); try { await window.__KELVARO__.invoke('echo'); return 'answered'; } catch (e) { return e; "
      "} finally { port.postMessage = post; } }; ";
  struct Case {
    const char* raw;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"'{\"v\":' + '['.repeat(300000) + ']'.repeat(300000) + '}'", "call refused: JSON nested deeper than 128 levels"},
      {"JSON.stringify({text: 'x'.repeat(9 * 1024 * 1024)})", "call refused: larger than 8 MiB"},
      // Nesting within the bound still goes through.
      {"'{\"v\":' + '['.repeat(100) + ']'.repeat(100) + '}'", nullptr},
  };
  for (const auto& c : cases) {
    const json expected = c.error ? json(c.error) : json("answered");
    EXPECT_EQ(eval("main", send_raw + "return await send(" + c.raw + ")"), expected) << c.raw;
  }
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->calls.size(), before + 1);
}

TEST(ShellEvents, EventReachesOnlyItsTargetWindow) {
  open_window("events-a");
  open_window("events-b");
  const char* listen =
      "window.got = []; window.off = await window.__KELVARO__.listen('ping', e => window.got.push(e.payload));"
      "await window.__KELVARO__.listen('all', e => window.got.push(['all', e.payload])); return true";
  EXPECT_EQ(eval("events-a", listen), true);
  EXPECT_EQ(eval("events-b", listen), true);

  // A payload that would break out of any script text it were pasted into.
  const json tricky = {{"text", "</script><script>window.pwned=1</script>\"'`${x}\\\u2028\u2029"}, {"n", 1}};
  ASSERT_TRUE(shell().emit_to("events-b", "ping", tricky));
  ASSERT_TRUE(shell().emit_all("all", 7));
  auto got = [](const char* label) { return eval(label, "return window.got"); };
  ASSERT_TRUE(pump_until([&] { return got("events-b").size() == 2 && got("events-a").size() == 1; }));
  EXPECT_EQ(got("events-b"), json::array({tricky, json::array({"all", 7})}));
  EXPECT_EQ(got("events-a"), json::array({json::array({"all", 7})}));
  EXPECT_EQ(eval("events-b", "return window.pwned === undefined"), true);

  // After unlisten nothing more arrives; the later "all" shows the ping was not merely slow.
  EXPECT_EQ(eval("events-b", "window.off(); return true"), true);
  ASSERT_TRUE(shell().emit_to("events-b", "ping", 2));
  ASSERT_TRUE(shell().emit_to("events-b", "all", 8));
  ASSERT_TRUE(pump_until([&] { return got("events-b").size() == 3; }));
  EXPECT_EQ(got("events-b").back(), json::array({"all", 8}));

  EXPECT_FALSE(shell().emit_to("no-such-window", "ping", 1));
}

// A screen that goes away and comes back at once (React's strict mode mounts twice) cancels its subscription while
// the new one's listen is still on its way: the new subscription must still hear the event, and once it is cancelled
// too nothing arrives.
TEST(ShellEvents, SubscriptionCancelledWhileAnotherIsPendingKeepsTheOther) {
  open_window("events-a");
  const char* remount =
      "const k = window.__KELVARO__; window.heard = [];"
      "const offFirst = await k.listen('remount', e => window.heard.push(['first', e.payload]));"
      "const second = k.listen('remount', e => window.heard.push(e.payload));"
      "offFirst();"
      "window.offRemount = await second;"
      "await k.listen('remount-end', () => window.heard.push('end'));"
      "return true";
  ASSERT_EQ(eval("events-a", remount), true);
  auto heard = [] { return eval("events-a", "return window.heard"); };
  ASSERT_TRUE(shell().emit_to("events-a", "remount", 1));
  ASSERT_TRUE(shell().emit_to("events-a", "remount-end", nullptr));
  ASSERT_TRUE(pump_until([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard(), json::array({1, "end"}));

  EXPECT_EQ(eval("events-a", "window.offRemount(); await window.__KELVARO__.invoke('echo'); return true"), true);
  ASSERT_TRUE(shell().emit_to("events-a", "remount", 2));
  ASSERT_TRUE(shell().emit_to("events-a", "remount-end", nullptr));
  ASSERT_TRUE(pump_until([&] { return heard().size() == 3; }));
  EXPECT_EQ(heard(), json::array({1, "end", "end"}));
}

TEST(ShellEvents, ObjectKeysReachThePageInTheOrderTheyWereSet) {
  open_window("events-a");
  EXPECT_EQ(eval("events-a",
                 "window.seen = []; await window.__KELVARO__.listen('tick', e => "
                 "window.seen.push(JSON.stringify(e.payload))); return true"),
            true);
  nlohmann::ordered_json payload;
  payload["total_secs"] = 42;
  payload["is_running"] = true;
  payload["project_id"] = nullptr;
  payload["nested"] = {{"z", 1}, {"a", 2}};
  ASSERT_TRUE(shell().emit_to("events-a", "tick", payload));
  ASSERT_TRUE(shell().emit_all("tick", payload));
  ASSERT_TRUE(pump_until([&] { return eval("events-a", "return window.seen").size() == 2; }));
  const std::string expected = R"({"total_secs":42,"is_running":true,"project_id":null,"nested":{"z":1,"a":2}})";
  EXPECT_EQ(payload_text(payload), expected);
  EXPECT_EQ(eval("events-a", "return window.seen"), json::array({expected, expected}));
}

// A hidden window's repeating events come together every few seconds, every one and in order; one that does not
// repeat, and every event to a shown window, comes at once; and what is held reaches the page before it shows.
// Each step uses names new to the window, so that what repeats does not hang on how long the steps before took.
// Page script that records what `note` hears in `window.heard`, and in `window.batches` grouped by the call into the
// page that carried it: events dispatched in one call run in one task, so a batch ends at the next microtask
// checkpoint.
constexpr const char* kBatchRecorder =
    "window.heard = []; window.batches = []; let batch = null;"
    "const note = e => {"
    "  if (!batch) { batch = []; window.batches.push(batch); queueMicrotask(() => { batch = null; }); }"
    "  batch.push(e.payload); window.heard.push(e.payload); };";
// What the page had heard when it became visible.
constexpr const char* kShownRecorder =
    "window.atShown = null;"
    "document.addEventListener('visibilitychange', () => {"
    "  if (!document.hidden && window.atShown === null) window.atShown = window.heard.slice(); });";

TEST(ShellEvents, AHiddenWindowGetsItsRepeatingEventsTogetherInOrderAndAllBeforeItShows) {
  open_window("events-b");
  const std::string record =
      std::string(kBatchRecorder) + kShownRecorder +
      "for (const name of ['v', 'a', 'b', 'c', 'o', 'r', 's']) await window.__KELVARO__.listen(name, note);"
      "return true";
  ASSERT_EQ(eval("events-b", record), true);
  auto batches = [] { return eval("events-b", "return window.batches"); };
  auto heard_count = [] { return eval("events-b", "return window.heard.length").get<std::size_t>(); };
  auto emit = [](const char* name, const char* payload) { ASSERT_TRUE(shell().emit_to("events-b", name, payload)); };

  emit("v", "v1");
  emit("v", "v2");
  ASSERT_TRUE(pump_until([&] { return heard_count() == 2; }));
  EXPECT_EQ(batches(), json::parse(R"([["v1"], ["v2"]])"));

  ASSERT_TRUE(shell().hide("events-b"));
  for (auto [name, payload] : {std::pair{"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"b", "b2"}, {"a", "a3"}})
    emit(name, payload);
  ASSERT_TRUE(pump_until([&] { return heard_count() == 7; }));
  EXPECT_EQ(batches(), json::parse(R"([["v1"], ["v2"], ["a1"], ["b1"], ["a2", "b2", "a3"]])"));
  ASSERT_EQ(eval("events-b", "return document.hidden"), true);

  // What is held goes first, in the same call, when an event that does not repeat comes.
  emit("c", "c1");
  emit("c", "c2");
  emit("o", "o1");
  ASSERT_TRUE(pump_until([&] { return heard_count() == 10; }));
  EXPECT_EQ(batches().back(), json::parse(R"(["c2", "o1"])"));

  // And before the answer to a call the page made: an answer never overtakes an event sent before it.
  emit("r", "r1");
  emit("r", "r2");
  EXPECT_EQ(eval("events-b", "await window.__KELVARO__.invoke('echo'); return window.heard.slice(-2)"),
            json::parse(R"(["r1", "r2"])"));

  // Shown straight after, the page has everything it held before it becomes visible.
  emit("s", "s1");
  emit("s", "s2");
  emit("s", "s3");
  ASSERT_TRUE(shell().show("events-b"));
  ASSERT_TRUE(pump_until([] { return eval("events-b", "return window.atShown !== null") == true; }));
  EXPECT_EQ(
      eval("events-b", "return window.atShown"),
      json::parse(R"(["v1", "v2", "a1", "b1", "a2", "b2", "a3", "c1", "c2", "o1", "r1", "r2", "s1", "s2", "s3"])"));
  EXPECT_EQ(batches().back(), json::parse(R"(["s2", "s3"])"));

  // Shown, a repeating event goes at once again.
  emit("v", "v3");
  ASSERT_TRUE(pump_until([&] { return heard_count() == 16; }));
  EXPECT_EQ(batches().back(), json::parse(R"(["v3"])"));
}

// The program's actors send from their own threads: what they send a hidden window is held there and reaches the
// page, every event in order, before the window shows.
TEST(ShellEvents, EventsFromAnotherThreadReachAHiddenWindowInOrderBeforeItShows) {
  open_window("events-b");
  const std::string record =
      std::string(kBatchRecorder) + kShownRecorder + "await window.__KELVARO__.listen('x', note); return true";
  ASSERT_EQ(eval("events-b", record), true);
  ASSERT_TRUE(shell().hide("events-b"));
  ASSERT_TRUE(pump_until([] { return eval("events-b", "return document.hidden") == true; }));
  json sent = json::array();
  for (int i = 0; i < 50; ++i) sent.push_back(i);
  std::thread sender([] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(shell().emit_to("events-b", "x", i));
  });
  sender.join();
  ASSERT_TRUE(shell().show("events-b"));
  ASSERT_TRUE(pump_until([] { return eval("events-b", "return window.atShown !== null") == true; }));
  EXPECT_EQ(eval("events-b", "return window.atShown"), sent);
  EXPECT_EQ(eval("events-b", "return window.batches"), json::array({sent}));
}

// What the member's action causes reaches a hidden page at once: the stopped timer's tick after the tray's Stop, or
// after the idle prompt's answer, is a repeat of the running ones, and the page's notice of it would otherwise wait
// for the next batch.
TEST(ShellEvents, SoonAfterTheMemberActsAHiddenWindowGetsEachEventAtOnce) {
  TrayOptions o;
  o.id = "main";
  o.tooltip = "Kelvaro";
  o.icon_rgba.assign(32 * 32 * 4, 0xff);
  o.items = {item(TrayItem::Kind::Plain, "timer_toggle", "Stop Timer")};
  o.on_menu = [](const std::string&) {};
  ASSERT_TRUE(shell().build_tray(o));
  open_window("events-b");
  const std::string record = std::string(kBatchRecorder) + "await window.__KELVARO__.listen('t', note); return true";
  ASSERT_EQ(eval("events-b", record), true);
  auto heard_count = [] { return eval("events-b", "return window.heard.length").get<std::size_t>(); };
  ASSERT_TRUE(shell().hide("events-b"));
  auto emit = [](const char* payload) { ASSERT_TRUE(shell().emit_to("events-b", "t", payload)); };
  emit("t1");  // new to the window: at once
  emit("t2");  // a repeat: held
  shell().tray()->activate("timer_toggle");
  emit("t3");
  emit("t4");
  ASSERT_TRUE(pump_until([&] { return heard_count() == 4; }));
  EXPECT_EQ(eval("events-b", "return window.batches"), json::parse(R"([["t1"], ["t2", "t3"], ["t4"]])"));

  // The same for a call from a shown window (the idle prompt's answer). First the tray action's time passes: repeats
  // are held again once two of them come in one batch.
  std::size_t sent = 4;
  ASSERT_TRUE(pump_until([&] {
    emit("w");
    ++sent;
    return eval("events-b", "return window.batches.some(b => b.length > 1 && b[0] === 'w')") == true;
  }));
  ASSERT_TRUE(pump_until([&] { return heard_count() == sent; }));
  open_window("events-a");
  EXPECT_EQ(eval("events-a", "await window.__KELVARO__.invoke('echo'); return true"), true);
  emit("t6");
  emit("t7");
  ASSERT_TRUE(pump_until([&] { return heard_count() == sent + 2; }));
  EXPECT_EQ(eval("events-b", "return window.batches.slice(-2)"), json::parse(R"([["t6"], ["t7"]])"));
}

// A hidden window hears every tick all day, so whatever one delivery keeps in this process adds up: after a burst
// the heap is back where it was, give or take the loop's own noise (a kept payload alone would be over 4 MB).
TEST(ShellEvents, DeliveredEventsKeepNothingInTheProcess) {
  open_window("events-a");
  EXPECT_EQ(
      eval("events-a", "window.burst = 0; await window.__KELVARO__.listen('burst', () => window.burst++); return true"),
      true);
  const nlohmann::ordered_json payload = {{"text", std::string(1024, 'x')}};
  int sent = 0;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(shell().emit_to("events-a", "burst", payload));
    sent += n;
    ASSERT_TRUE(pump_until([&] { return eval("events-a", "return window.burst") == sent; }, std::chrono::seconds(60)));
  };
  burst(500);  // the first deliveries size the loop's and the view's own buffers
  const std::size_t before = mallinfo2().uordblks;
  burst(4000);
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 1024 * 1024) << "heap in use grew from " << before << " to " << after << " bytes";
}

TEST(ShellCapability, ShellOperationsFollowTheAccessTable) {
  open_window("main");
  open_window("notes");
  auto outcome = [](const char* label, const std::string& call) {
    return eval(label, "const k = window.__KELVARO__; try { await " + call +
                           "; return 'ok'; } catch (e) { return String(e); }");
  };
  // Granted to "main" only: "notes" is refused with a text naming the operation.
  const json refused = outcome("notes", "k.window.minimize()");
  ASSERT_TRUE(refused.is_string());
  EXPECT_NE(refused.get<std::string>().find("window:minimize"), std::string::npos) << refused;
  EXPECT_EQ(outcome("main", "k.window.minimize()"), "ok");
  ASSERT_TRUE(shell().unminimize("main"));

  // The opener: inside the scope it opens, outside it is refused and nothing opens.
  EXPECT_EQ(outcome("notes", "k.opener.openUrl('https://example.com/privacy')"), "ok");
  EXPECT_EQ(outcome("notes", "k.opener.openUrl('mailto:privacy@example.com')"), "ok");
  const json file = outcome("notes", "k.opener.openUrl('file:///etc/passwd')");
  EXPECT_NE(file.get<std::string>().find("outside the opener's scope"), std::string::npos) << file;
  ASSERT_TRUE(pump_until([] {
    std::lock_guard lock(world->opener->mu);
    return world->opener->opened.size() >= 2;
  }));
  {
    std::lock_guard lock(world->opener->mu);
    EXPECT_EQ(world->opener->opened,
              (std::vector<std::string>{"https://example.com/privacy", "mailto:privacy@example.com"}));
  }

  // Program commands are never subject to the table, whatever the window.
  EXPECT_EQ(outcome("notes", "k.invoke('echo', {})"), "ok");
}

TEST(ShellCapability, StandardNotificationsReachTheDesktopService) {
  open_window("main");
  EXPECT_EQ(eval("main", "return await Notification.requestPermission()"), "granted");
  EXPECT_EQ(eval("main",
                 "return await new Promise(ok => { const n = new Notification('Kelvaro', {body: 'Timer started',"
                 " silent: true}); n.onshow = () => ok(true); n.onerror = () => ok(false); })"),
            true);
  std::lock_guard lock(world->notifier->mu);
  ASSERT_FALSE(world->notifier->shown.empty());
  EXPECT_EQ(world->notifier->shown.back().title, "Kelvaro");
  EXPECT_EQ(world->notifier->shown.back().body, "Timer started");
  EXPECT_TRUE(world->notifier->shown.back().silent);
}

TEST(ShellOrigin, NavigationAwayAndNewViewsAreRefused) {
  open_window("idle");
  EXPECT_EQ(eval("idle", "return window.open('https://example.com/') === null"), true);
  EXPECT_EQ(eval("idle", "location.href = 'https://example.com/'; return true"), true);
  // The refused navigation leaves the page in place: a later call still runs in it.
  EXPECT_EQ(eval("idle", "await new Promise(r => setTimeout(r, 50)); return location.href"),
            "app://localhost/index.html");
}

// The web process runs without WebKit's isolated heaps, which is safe only while it shows nothing but the program's
// own pages: a foreign page, in the top frame or in a frame inside the page, must be refused before it asks the
// server for anything. (A new window is refused before it is asked for: see above.)
TEST(ShellOrigin, ForeignPagesAreRefusedInEveryFrameBeforeAnyRequest) {
  test::HttpRecorder foreign;
  const std::string base = foreign.base_url();
  open_window("idle");
  log::Capture capture;
  const std::vector<std::pair<std::string, std::string>> roads = {
      {"/frame", "const f = document.createElement('iframe'); f.src = '" + base + "/frame'; document.body.append(f)"},
      {"/top", "location.href = '" + base + "/top'"},
  };
  for (const auto& [path, script] : roads) {
    SCOPED_TRACE(path);
    EXPECT_EQ(eval("idle", script + "; return true"), true);
    const std::string refused = "[window] refused navigation of 'idle' to " + base + path;
    EXPECT_TRUE(pump_until([&] {
      const auto records = capture.records();
      return std::any_of(records.begin(), records.end(), [&](const log::Record& r) { return r.message == refused; });
    }));
  }
  // The server is within the page's reach: a plain request from the page arrives, and it is the only one.
  EXPECT_EQ(eval("idle", "fetch('" + base + "/probe', {mode: 'no-cors'}).catch(() => {}); return true"), true);
  ASSERT_TRUE(foreign.wait_for(1, std::chrono::seconds(20))) << "the page cannot reach the loopback server at all";
  std::vector<std::string> targets;
  for (const auto& r : foreign.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, std::vector<std::string>{"/probe"});
  EXPECT_EQ(eval("idle", "return location.href"), "app://localhost/index.html");
}

TEST(ShellOrigin, CallFromAPageOutsideTheProgramIsRefused) {
  open_window("idle");
  std::size_t before;
  {
    std::lock_guard lock(world->mu);
    before = world->calls.size();
  }
  // Another document in the same window: it has no __KELVARO__ and its forged call is refused.
  webkit_web_view_load_html(shell().web_view("idle"), "<html><body><div id=root>foreign</div></body></html>",
                            "about:blank");
  ASSERT_TRUE(pump_until([] {
    auto text = shell().evaluate("idle", "return document.getElementById('root').textContent", 1000);
    return text && *text == "\"foreign\"";
  }));
  EXPECT_EQ(eval("idle", "return typeof window.__KELVARO__"), "undefined");
  const json reply =
      eval("idle",
           "return JSON.parse(await window.webkit.messageHandlers.kelvaro.postMessage("
           "JSON.stringify({nonce: 'guess', kind: 'invoke', name: 'echo', args: {}})).catch(e => e.message))");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("refused"), std::string::npos) << reply;
  std::lock_guard lock(world->mu);
  EXPECT_EQ(world->calls.size(), before);
}

TEST(ShellOrigin, OwnPageWithoutTheWindowKeyIsRefused) {
  open_window("main");
  const json reply =
      eval("main",
           "return JSON.parse(await window.webkit.messageHandlers.kelvaro.postMessage("
           "JSON.stringify({nonce: 'guess', kind: 'invoke', name: 'echo', args: {}})).catch(e => e.message))");
  EXPECT_EQ(reply["ok"], false);
}

TEST(ShellWindows, CloseRequestsAreHeldOrCarriedOut) {
  auto saw = [](const std::string& label, WindowEventKind kind) {
    std::lock_guard lock(world->mu);
    return std::count(world->events.begin(), world->events.end(), std::make_pair(label, kind));
  };
  open_window("closing");
  {
    std::lock_guard lock(world->mu);
    world->keep_open.insert("closing");
  }
  // The page's own close goes through the hook like the user's.
  EXPECT_EQ(eval("closing", "await window.__KELVARO__.window.close(); return true"), true);
  ASSERT_TRUE(pump_until([&] { return saw("closing", WindowEventKind::CloseRequested) == 1; }));
  ASSERT_TRUE(shell().close("closing"));
  EXPECT_EQ(saw("closing", WindowEventKind::CloseRequested), 2);
  EXPECT_TRUE(shell().exists("closing"));
  {
    std::lock_guard lock(world->mu);
    world->keep_open.erase("closing");
  }
  ASSERT_TRUE(shell().close("closing"));
  EXPECT_FALSE(shell().exists("closing"));
  EXPECT_EQ(saw("closing", WindowEventKind::Destroyed), 1);
  EXPECT_EQ(shell().show("closing").error().message, "window not found: closing");
}

TEST(ShellWindows, OperationsFromAnotherThreadRunOnTheUiThread) {
  open_window("main");
  ASSERT_TRUE(shell().show("main"));
  std::atomic<bool> done{false};
  Result<bool> visible_after_hide = false;
  std::thread worker([&] {
    (void)shell().hide("main");
    visible_after_hide = shell().is_visible("main");
    (void)shell().set_size("main", {320, 132});
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(visible_after_hide);
  EXPECT_FALSE(*visible_after_hide);
  ASSERT_TRUE(shell().show("main"));
  ASSERT_TRUE(pump_until([] { return eval("main", "return window.innerWidth") == 320; }));
  EXPECT_EQ(eval("main", "return window.innerHeight"), 132);
  ASSERT_TRUE(shell().set_size("main", {410, 580}));
}

// WebKit's web processes below this one (directly, or below a sandbox launcher).
std::set<int> web_process_ids() {
  auto parent_of = [](int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos ? 0 : std::atoi(text.c_str() + close + 4);
  };
  std::set<int> found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.find("WebProces") == std::string::npos) continue;
      for (int p = parent_of(pid), hops = 0; p > 1 && hops < 4; p = parent_of(p), ++hops)
        if (p == getpid()) found.insert(pid), hops = 4;
    }
    closedir(d);
  }
  return found;
}

TEST(ShellWindows, EachWindowHasAWebProcessThatEndsWithItAndHiddenOnesKeepTheirPage) {
  ASSERT_TRUE(pump_until([] { return shell().page_loaded("main"); }));
  for (const char* label : {"events-a", "events-b"}) {
    if (shell().exists(label)) {
      ASSERT_TRUE(shell().close(label));
    }
  }
  const std::set<int> before = web_process_ids();
  open_window("events-a");
  open_window("events-b");
  std::set<int> theirs;
  EXPECT_TRUE(pump_until([&] {
    theirs.clear();
    for (int pid : web_process_ids())
      if (!before.count(pid)) theirs.insert(pid);
    return theirs.size() == 2;
  })) << theirs.size()
      << " new web processes";

  // Hidden, the page still hears its events; shown again, it is the same document with what it held.
  EXPECT_EQ(eval("events-b",
                 "window.kept = 'before hiding'; window.heard = [];"
                 "await window.__KELVARO__.listen('while-hidden', e => window.heard.push(e.payload)); return true"),
            true);
  ASSERT_TRUE(shell().hide("events-b"));
  ASSERT_TRUE(pump_until([] { return !*shell().is_visible("events-b"); }));
  ASSERT_TRUE(shell().emit_to("events-b", "while-hidden", 1));
  ASSERT_TRUE(pump_until([] { return eval("events-b", "return window.heard.length") == 1; }));
  ASSERT_TRUE(shell().show("events-b"));
  EXPECT_EQ(eval("events-b", "return [window.kept, window.heard]"), json::array({"before hiding", json::array({1})}));
  EXPECT_EQ(eval("events-a", "return window.kept === undefined"), true);

  // A closed window's process ends, and with it all the memory its page held.
  ASSERT_TRUE(shell().close("events-a"));
  ASSERT_TRUE(shell().close("events-b"));
  EXPECT_TRUE(pump_until([&] {
    const std::set<int> now = web_process_ids();
    return std::none_of(theirs.begin(), theirs.end(), [&](int pid) { return now.count(pid) > 0; });
  })) << "a closed window's web process still runs";
}

// The screen position of a shown window's contents, found by its title (the label here); empty until it is mapped.
std::optional<std::pair<int, int>> origin_of(const std::string& title) {
  std::optional<std::pair<int, int>> at;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (!t || title != t || !gtk_widget_get_mapped(w)) continue;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    at = std::pair{x, y};
  }
  g_list_free(all);
  return at;
}

TEST(ShellWindows, CentredWindowOpensInTheMiddleOfTheScreen) {
  // The display is 1280 x 1024 and has no window manager, so an uncentred window stays at the top left.
  auto centred = window_options("centred", "/index.html", {400, 300}, true);
  centred.center = true;
  ASSERT_TRUE(shell().create(centred));
  ASSERT_TRUE(shell().create(window_options("placed", "/index.html", {400, 300}, true)));
  std::optional<std::pair<int, int>> c, p;
  ASSERT_TRUE(pump_until([&] { return (c = origin_of("centred")) && (p = origin_of("placed")); }));
  EXPECT_NEAR(c->first, (1280 - 400) / 2, 2);
  EXPECT_NEAR(c->second, (1024 - 300) / 2, 2);
  EXPECT_LT(p->first + p->second, 100);
  ASSERT_TRUE(shell().close("centred"));
  ASSERT_TRUE(shell().close("placed"));
}

// Whether the toolkit shows a tooltip now.
bool tooltip_shown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    const bool tip = g_strcmp0(G_OBJECT_TYPE_NAME(w), "GtkTooltipWindow") == 0 ||
                     g_strcmp0(gtk_widget_get_name(w), "gtk-tooltip") == 0;
    if (tip && gtk_widget_get_mapped(w)) shown = true;
  }
  g_list_free(all);
  return shown;
}

TEST(ShellWindows, ATooltipGoesWhenTheControlUnderThePointerChangesIt) {
  // A button that says "Start" under the resting pointer, as a person rests on it before a click.
  open_window("tips");
  ASSERT_EQ(eval("tips",
                 "const b = document.createElement('button'); b.id = 'b'; b.title = 'Start';"
                 "b.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px';"
                 "document.body.appendChild(b); return true"),
            true);
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(pump_until([&] { return (at = origin_of("tips")).has_value(); }));
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), at->first + 140, at->second + 90);
  shell().iterate(false);
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), at->first + 150, at->second + 100);
  ASSERT_TRUE(pump_until([] { return tooltip_shown(); })) << "no tooltip over the resting pointer";

  // The click made it Stop: the old text must not stay up until the pointer happens to move.
  ASSERT_EQ(eval("tips", "document.getElementById('b').title = 'Stop'; return true"), true);
  EXPECT_TRUE(pump_until([] { return !tooltip_shown(); })) << "the tooltip still names the old control";
  ASSERT_TRUE(shell().close("tips"));
}

TEST(ShellTray, ItemsChangeTextAndStateWithoutATrayHost) {
  std::vector<std::string> chosen;
  TrayOptions o;
  o.id = "main";
  o.tooltip = "Kelvaro";
  o.icon_rgba.assign(32 * 32 * 4, 0xff);
  o.items = {item(TrayItem::Kind::Plain, "timer_toggle", "Start Timer"),
             item(TrayItem::Kind::Plain, "add_note", "Add a note", false), item(TrayItem::Kind::Separator, "", ""),
             item(TrayItem::Kind::Icon, "quit", "Quit Kelvaro", true, "CmdOrCtrl+Q")};
  o.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  auto tray = shell().build_tray(o);
  ASSERT_TRUE(tray) << tray.error().message;
  std::thread worker([&] {
    (void)(*tray)->set_item_text("timer_toggle", "Stop Timer");
    (void)(*tray)->set_item_enabled("add_note", true);
    (void)(*tray)->set_tooltip("Kelvaro — 00:00:05");
  });
  while (worker.joinable()) {
    shell().iterate(false);
    if (shell().tray()->tooltip() != "Kelvaro") worker.join();
  }
  const auto items = shell().tray()->items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, "Stop Timer");
  EXPECT_TRUE(items[1].enabled);
  EXPECT_TRUE(items[2].separator);
  EXPECT_EQ(shell().tray()->tooltip(), "Kelvaro — 00:00:05");
  EXPECT_FALSE((*tray)->set_item_text("nope", "x"));
  shell().tray()->activate("quit");
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST(ShellInstance, SecondStartExitsZeroAndRaisesTheFirst) {
  ASSERT_TRUE(shell().hide("main"));
  const int before = world->second_starts.load();
  gchar* argv[] = {const_cast<gchar*>(KELVARO_SECOND_START), const_cast<gchar*>(kAppId), nullptr};
  GPid pid = 0;
  GError* err = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err))
      << (err ? err->message : "");
  int status = -1;
  g_child_watch_add(
      pid, [](GPid, gint st, gpointer data) { *static_cast<int*>(data) = st; }, &status);
  ASSERT_TRUE(pump_until([&] { return status != -1 && world->second_starts.load() > before; }));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  EXPECT_EQ(shell().is_visible("main"), true);
}

}  // namespace
}  // namespace kelvaro::shell

namespace kelvaro::shell {
namespace {

TEST(ShellDesktop, MessageDialogShowsTheTextAndBlocksUntilClosed) {
  struct Seen {
    std::string title, text;
    bool answered = false;
  } seen;
  // Plays the user: finds the dialog once it is up, reads it and presses its button.
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          s->title = gtk_window_get_title(GTK_WINDOW(l->data));
          gchar* text = nullptr;
          g_object_get(l->data, "text", &text, nullptr);
          s->text = text ? text : "";
          g_free(text);
          s->answered = true;
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
          break;
        }
        g_list_free(all);
        return s->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      &seen);
  make_message_dialog()->show_blocking("Kelvaro", "The database could not be opened: disk full");
  EXPECT_TRUE(seen.answered);
  EXPECT_EQ(seen.title, "Kelvaro");
  EXPECT_EQ(seen.text, "The database could not be opened: disk full");
}

}  // namespace
}  // namespace kelvaro::shell
