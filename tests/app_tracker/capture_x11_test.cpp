// Activity and window sampling against a private Xvfb: a test window whose properties the test sets, XTest input,
// and a server that goes away.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "app_tracker/active_window.hpp"
#include "app_tracker/helper_source.hpp"
#include "app_tracker/os_sampler.hpp"
#include "shell_fakes.hpp"
#include "test_support.hpp"
#include "tracker/listener.hpp"
#include "xvfb.hpp"

namespace kelvaro {
namespace {

using namespace std::chrono_literals;

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::Xvfb>();
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  void TearDown() override {
    if (c_ != nullptr) xcb_disconnect(c_);
  }

  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  // Waits until the server has handled everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_window_t make_window() {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, w);
    return w;
  }
  void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
  }
  void set_active(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
    sync();
  }

  std::unique_ptr<test::Xvfb> server_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// The resource bases of the server's clients that belong to process `pid`.
std::vector<std::uint32_t> clients_of(xcb_connection_t* c, std::uint32_t pid) {
  const xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  std::unique_ptr<xcb_res_query_client_ids_reply_t, decltype(&std::free)> r(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &all), nullptr), &std::free);
  std::vector<std::uint32_t> found;
  if (!r) return found;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (xcb_res_client_id_value_value_length(it.data) == 1 && *xcb_res_client_id_value_value(it.data) == pid)
      found.push_back(it.data->spec.client);
  }
  return found;
}

app_tracker::HelperSampleSource helper_source() {
  return app_tracker::HelperSampleSource({KELVARO_HELPER_PATH, SystemClock::shared(), {}, 2000ms});
}

TEST_F(X11Test, TheActiveWindowIsSampledInProcessAndThroughTheHelper) {
  const xcb_window_t w = make_window();
  set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("terminal\0Terminal\0", 18));
  set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), "build \xe2\x80\x94 ~/src \xff");
  set_active(w);
  const app_tracker::OsSample expected{"Terminal", "build \xe2\x80\x94 ~/src \xef\xbf\xbd", std::nullopt};

  app_tracker::RealSampleSource in_process;
  auto direct = in_process.sample();
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, expected);

  auto helper = helper_source();
  auto through_helper = helper.sample();
  ASSERT_TRUE(through_helper);
  EXPECT_EQ(*through_helper, expected);

  // Through the sampler thread as the tracker uses it.
  auto sampler = app_tracker::OsSampler::spawn();
  ASSERT_TRUE(sampler);
  auto sampled = sampler->sample_blocking();
  ASSERT_TRUE(sampled);
  EXPECT_EQ(*sampled, expected);

  // No active window: the helper answers "os" and stays; the in-process source fails too.
  xcb_delete_property(c_, root_, atom("_NET_ACTIVE_WINDOW"));
  sync();
  const auto pid = helper.pid();
  EXPECT_FALSE(helper.sample());
  EXPECT_TRUE(helper.running());
  EXPECT_EQ(helper.pid(), pid);
  EXPECT_EQ(helper.failures(), 0u);
  EXPECT_FALSE(in_process.sample());
}

TEST_F(X11Test, TheHelperKeepsOneConnectionAndReplacesABrokenOne) {
  const xcb_window_t w = make_window();
  set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("editor\0Editor\0", 14));
  set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), "notes.txt");
  set_active(w);
  const app_tracker::OsSample expected{"Editor", "notes.txt", std::nullopt};

  auto helper = helper_source();
  ASSERT_TRUE(helper.sample());
  ASSERT_TRUE(helper.sample());
  const auto pid = static_cast<std::uint32_t>(*helper.pid());
  // Between requests the helper still holds its one connection.
  const auto held = clients_of(c_, pid);
  ASSERT_EQ(held.size(), 1u);

  // The server drops it, as it would after a reset: the next request still gets the window, from the same helper.
  xcb_kill_client(c_, held.front());
  sync();
  auto after = helper.sample();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, expected);
  EXPECT_EQ(static_cast<std::uint32_t>(*helper.pid()), pid);
  EXPECT_EQ(helper.failures(), 0u);
  EXPECT_EQ(clients_of(c_, pid).size(), 1u);  // the new one, in place of the dropped one
}

TEST_F(X11Test, LongTextsAreCutAlikeInProcessAndThroughTheHelper) {
  std::string accents = "x";  // then two-byte characters: the cut falls inside one
  while (accents.size() < 70'000) accents += "\xc3\xa9";
  const std::string controls(70'000, '\x01');  // each written as a six-byte escape in the answer
  const std::string long_class = std::string("inst\0", 5) + std::string(3000, '\x02');
  struct Case {
    const char* name;
    std::string wm_class;
    std::string title;
    app_tracker::OsSample expected;
  };
  const Case cases[] = {
      {"accented title", std::string("a\0A\0", 4), accents, {"A", accents.substr(0, 8191), std::nullopt}},
      {"title of control characters",
       std::string("a\0A\0", 4),
       controls,
       {"A", controls.substr(0, 8192), std::nullopt}},
      {"long class and title",
       long_class,
       controls,
       {std::string(1024, '\x02'), controls.substr(0, 8192), std::nullopt}},
  };
  app_tracker::RealSampleSource in_process;
  auto helper = helper_source();
  for (const auto& c : cases) {
    const xcb_window_t w = make_window();
    set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, c.wm_class);
    set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), c.title);
    set_active(w);
    auto direct = in_process.sample();
    ASSERT_TRUE(direct) << c.name;
    EXPECT_EQ(*direct, c.expected) << c.name;
    auto through_helper = helper.sample();
    ASSERT_TRUE(through_helper) << c.name;
    EXPECT_EQ(*through_helper, c.expected) << c.name;
    EXPECT_EQ(helper.failures(), 0u) << c.name;
  }
}

TEST_F(X11Test, MissingOrUnreadablePropertiesGiveEmptyTexts) {
  struct Case {
    std::optional<std::string> wm_class;
    std::optional<std::string> title;
    app_tracker::ActiveWindow expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"", ""}},
      {std::string("only\0", 5), "t", {"only", "t"}},
      {std::string("a\0\xff\xfe\0", 5), "t", {"", "t"}},  // not UTF-8
  };
  for (const auto& c : cases) {
    const xcb_window_t w = make_window();
    if (c.wm_class) set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, *c.wm_class);
    if (c.title) set_text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *c.title);
    set_active(w);
    auto r = app_tracker::query_active_window();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
  // An active window that no longer exists is a failed query.
  const xcb_window_t gone = make_window();
  set_active(gone);
  xcb_destroy_window(c_, gone);
  sync();
  EXPECT_FALSE(app_tracker::query_active_window());
}

// The X device as the listener uses it, with the calls that send requests to the server counted and the waits
// in progress known.
class CountedX11Input final : public tracker::InputDevice {
 public:
  struct Counts {
    std::atomic<long> asking{0};
    std::atomic<bool> waiting{false};
  };
  explicit CountedX11Input(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  tracker::PointerState read_pointer() override { return ++counts_->asking, x_->read_pointer(); }
  bool any_key_down() override { return ++counts_->asking, x_->any_key_down(); }
  tracker::InputSample read() override { return ++counts_->asking, x_->read(); }
  void request() override { ++counts_->asking, x_->request(); }
  tracker::InputSample collect() override { return x_->collect(); }
  tracker::InputWake wait_for_input(std::chrono::milliseconds limit, const std::stop_token& stop) override {
    counts_->waiting = true;
    struct Done {
      std::atomic<bool>& waiting;
      ~Done() { waiting = false; }
    } done{counts_->waiting};
    return x_->wait_for_input(limit, stop);
  }

 private:
  std::unique_ptr<tracker::InputDevice> x_ = tracker::open_x11_input();
  std::shared_ptr<Counts> counts_;
};

class ListenerX11Test : public X11Test {
 protected:
  void start_listener(std::chrono::milliseconds reopen_delay = 20ms,
                      std::function<void(tracker::ListenerEnv&)> adjust = {}) {
    tracker::ListenerEnv env;
    env.events = events_;
    env.reopen_delay = reopen_delay;
    if (adjust) adjust(env);
    state_.fast_poll->store(true);
    state_.input_wanted->set(true);
    listener_ = std::jthread([env, state = state_, ended = ended_](std::stop_token stop) {
      tracker::run_listener(env, state, stop);
      *ended = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return events_->count("accessibility-granted") == 1; }));
  }
  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    sync();
  }

  std::shared_ptr<test::FakeEventSink> events_ = std::make_shared<test::FakeEventSink>();
  models::ActivityState state_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread listener_;
};

TEST_F(ListenerX11Test, AQuietListenerAsksTheServerNothingUntilXTestInputWakesIt) {
  auto counts = std::make_shared<CountedX11Input::Counts>();
  start_listener(20ms, [&](tracker::ListenerEnv& env) {
    env.open_device = [counts] { return std::make_unique<CountedX11Input>(counts); };
    env.quiet_limit = 1h;  // nothing but input (or the stop) ends the waits here
  });
  ASSERT_TRUE(test::wait_until([&] { return counts->waiting.load(); }));
  const long asked = counts->asking.load();
  // At the pace it would have asked fifteen times meanwhile.
  EXPECT_FALSE(test::wait_until([&] { return counts->asking.load() != asked; }, 1500ms));
  EXPECT_TRUE(counts->waiting.load());

  fake(XCB_KEY_PRESS, 38);
  ASSERT_TRUE(test::wait_until([&] { return state_.keyboard_input->load(); }));
  fake(XCB_KEY_RELEASE, 38);
  EXPECT_FALSE(state_.mouse_input->load());
  // Once the key is up the listener waits again, after the poll the key woke and at least one at its pace (one
  // only when the key was up before that poll's request went out), and a move wakes it.
  ASSERT_TRUE(test::wait_until([&] { return counts->waiting.load() && counts->asking.load() >= asked + 2; }));
  fake(XCB_MOTION_NOTIFY, 0, 120, 80);  // away from the centre of the screen, where the pointer starts
  ASSERT_TRUE(test::wait_until([&] { return state_.mouse_input->load(); }));
  ASSERT_TRUE(test::wait_until([&] { return counts->waiting.load(); }));
  state_.mouse_input->store(false);
  fake(XCB_BUTTON_PRESS, 3);
  ASSERT_TRUE(test::wait_until([&] { return state_.mouse_input->load(); }));
  fake(XCB_BUTTON_RELEASE, 3);

  // The stop ends a wait at once, however long its limit.
  ASSERT_TRUE(test::wait_until([&] { return counts->waiting.load(); }));
  listener_.request_stop();
  EXPECT_TRUE(test::wait_until([&] { return ended_->load(); }));
}

TEST_F(ListenerX11Test, XTestKeysAndPointerMovesRaiseTheFlags) {
  start_listener();
  EXPECT_FALSE(state_.any_input->load());

  fake(XCB_KEY_PRESS, 38);
  ASSERT_TRUE(test::wait_until([&] { return state_.keyboard_input->load(); }));
  fake(XCB_KEY_RELEASE, 38);
  EXPECT_TRUE(state_.any_input->load());
  EXPECT_GT(state_.last_activity_secs->load(), 0u);
  EXPECT_FALSE(state_.mouse_input->load());

  int step = 0;
  auto move_until_seen = [&] {
    return test::wait_until([&] {
      ++step;
      fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(100 + (step % 2) * 50), 100);
      return state_.mouse_input->load();
    });
  };
  // The listener asks for each sample a poll ahead: once a move made after the release is seen, every sample asked
  // before it (the one with the key down included) has been taken.
  ASSERT_TRUE(move_until_seen());
  state_.any_input->store(false);
  state_.keyboard_input->store(false);
  state_.mouse_input->store(false);
  ASSERT_TRUE(move_until_seen());
  EXPECT_TRUE(state_.any_input->load());
  EXPECT_FALSE(state_.keyboard_input->load());
}

TEST_F(X11Test, OneInputReadGivesThePointerAndTheKeys) {
  auto device = tracker::open_x11_input();
  auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    sync();
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::int32_t x, y;
    bool key;
    std::uint16_t buttons;
  };
  const Step steps[] = {
      {"moved", [&] { fake(XCB_MOTION_NOTIFY, 0, 321, 123); }, 321, 123, false, 0},
      {"key down", [&] { fake(XCB_KEY_PRESS, 38); }, 321, 123, true, 0},
      {"and button 1", [&] { fake(XCB_BUTTON_PRESS, 1); }, 321, 123, true, 0x100},
      {"key up", [&] { fake(XCB_KEY_RELEASE, 38); }, 321, 123, false, 0x100},
      {"button up, moved", [&] { fake(XCB_BUTTON_RELEASE, 1), fake(XCB_MOTION_NOTIFY, 0, 5, 6); }, 5, 6, false, 0},
  };
  // At once, then asked ahead and collected (with a pointer read between, and a request dropped by the next), each
  // twice: a reply left behind or matched to the wrong request would show up in a later sample.
  const std::pair<const char*, std::function<tracker::InputSample()>> reads[] = {
      {"read", [&] { return device->read(); }},
      {"request, collect",
       [&] {
         device->request();
         return device->collect();
       }},
      {"request, pointer, collect",
       [&] {
         device->request();
         (void)device->read_pointer();
         return device->collect();
       }},
      {"request twice, collect",
       [&] {
         device->request();
         device->request();
         return device->collect();
       }},
  };
  for (const auto& step : steps) {
    step.act();
    for (const auto& [how, read] : reads) {
      for (int i = 0; i < 2; ++i) {
        const auto sample = read();
        EXPECT_EQ(sample.pointer.x, step.x) << step.name << ", " << how;
        EXPECT_EQ(sample.pointer.y, step.y) << step.name << ", " << how;
        EXPECT_EQ(sample.key_down, step.key) << step.name << ", " << how;
        EXPECT_EQ(sample.pointer.mask & tracker::kButtonMask, step.buttons) << step.name << ", " << how;
      }
    }
  }
}

TEST_F(X11Test, TheInputDeviceWaitsForInputThatCameAfterItsLastRequest) {
  auto device = tracker::open_x11_input();
  auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    sync();
  };
  EXPECT_EQ(device->wait_for_input(50ms, {}), tracker::InputWake::quiet);  // nothing came
  // Input before a request shows in its answer and does not end the next wait; input after it does, at once.
  fake(XCB_MOTION_NOTIFY, 0, 10, 20);
  device->request();
  EXPECT_EQ(device->collect().pointer.x, 10);
  EXPECT_EQ(device->wait_for_input(50ms, {}), tracker::InputWake::quiet);
  device->request();
  fake(XCB_KEY_PRESS, 38);
  (void)device->collect();
  EXPECT_EQ(device->wait_for_input(1h, {}), tracker::InputWake::queued);
  fake(XCB_KEY_RELEASE, 38);
}

// The listener's waits end with a stop of their own when the input is wanted again: the wake it leaves behind is
// taken, so that the next wait sleeps instead of spinning through its limit.
TEST_F(X11Test, AWaitAfterAStoppedOneSleeps) {
  auto device = tracker::open_x11_input();
  std::stop_source first;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    first.request_stop();
  });
  EXPECT_EQ(device->wait_for_input(1h, first.get_token()), tracker::InputWake::quiet);
  stopper.join();
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  EXPECT_EQ(device->wait_for_input(300ms, {}), tracker::InputWake::quiet);
  EXPECT_LT(cpu() - before, 100ms);
}

TEST_F(ListenerX11Test, ALostServerGoesDownTheFailurePath) {
  start_listener(300ms);  // long enough for the successor below to be up before the reopen
  xcb_disconnect(c_);
  c_ = nullptr;
  // The listener's reopen must find no server even when another one takes the freed display number (as the next
  // test's server does below): it is pointed at a socket-only display no server takes. It reads DISPLAY only when
  // it reopens, after the server is gone, so the change does not race it.
  ::setenv("DISPLAY", "unix/:99999", 1);
  const std::string freed = server_->display();
  server_.reset();  // the X server ends; the listener must survive it
  test::Xvfb successor;
  SCOPED_TRACE(freed + " freed, " + successor.display() + " taken");
  ASSERT_TRUE(test::wait_until([&] { return events_->count("accessibility-required") == 1; }));
  ASSERT_TRUE(test::wait_until([&] { return events_->count("input-display-missing") >= 1; }));
  EXPECT_TRUE(listener_.joinable());
}

}  // namespace
}  // namespace kelvaro
