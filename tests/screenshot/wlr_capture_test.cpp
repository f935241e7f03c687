// The wlr-screencopy source against a real compositor: sway on its headless backend (pixman renderer, no input
// devices, its own runtime directory) shows a known picture through swaybg, and the source must return it pixel for
// pixel. A second sway nested in the first (its outputs are windows of the first) has an output that goes away.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "screenshot/capture.hpp"
#include "test_support.hpp"

extern char** environ;

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sway refuses to run as root; under root the compositors run as "nobody", whose sockets root can still reach.
constexpr uid_t kNobody = 65534;
bool as_root() {
  return ::geteuid() == 0;
}

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::string text_of(const Rgb& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// A process group of our own, ended by its id.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL);  // what the compositor started (swaybg) and left behind
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end and returns what it wrote, or nothing when it failed.
std::optional<std::string> run(std::vector<std::string> argv, const fs::path& out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One sway on a backend of its own choosing, in a runtime directory of its own.
class Sway {
 public:
  // `parent`: a sway whose outputs become this one's windows (the nested backend); none for the headless one.
  Sway(const std::string& config, const Sway* parent = nullptr) {
    if (as_root()) ::chmod(tmp_.path().c_str(), 0711);  // "nobody" reaches its own directory below
    runtime_ = tmp_ / "run";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    if (as_root() && ::chown(runtime_.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << runtime_;
    const fs::path cfg = runtime_ / "config";
    std::ofstream(cfg) << "xwayland disable\n" << config;
    if (as_root()) (void)::chown(cfg.c_str(), kNobody, kNobody);

    std::vector<std::string> argv;
    if (as_root()) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const char* a : {"sway", "-c"}) argv.emplace_back(a);
    argv.push_back(cfg.string());
    std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                 "HOME=" + runtime_.string(),
                                 "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "WLR_RENDERER=pixman",
                                 "WLR_LIBINPUT_NO_DEVICES=1",
                                 std::string("WLR_BACKENDS=") + (parent ? "wayland" : "headless")};
    if (parent) env.push_back("WAYLAND_DISPLAY=" + parent->socket());
    child_.emplace(std::move(argv), std::move(env), tmp_ / "sway.log");
    const bool up = test::wait_until(
        [&] {
          find_sockets();
          return !socket_.empty() && !ipc_.empty();
        },
        20s);
    if (!up) ADD_FAILURE() << "sway did not start: " << log();
  }

  // The absolute path of the Wayland socket (WAYLAND_DISPLAY takes it as it is).
  const std::string& socket() const { return socket_; }
  std::string log() const {
    std::ifstream in(tmp_ / "sway.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A command through sway's IPC; its JSON answer, or null when swaymsg failed.
  nlohmann::json msg(std::vector<std::string> args) const {
    std::vector<std::string> argv{"swaymsg", "-r", "-s", ipc_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = run(std::move(argv), tmp_ / "swaymsg.out");
    if (!out) return nullptr;
    return nlohmann::json::parse(*out, nullptr, false);
  }
  std::vector<std::string> output_names() const {
    std::vector<std::string> names;
    const auto outputs = msg({"-t", "get_outputs"});
    if (outputs.is_array()) {
      for (const auto& o : outputs) names.push_back(o.value("name", ""));
    }
    return names;
  }

 private:
  void find_sockets() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = e.path().string();
      if (name.starts_with("sway-ipc.")) ipc_ = e.path().string();
    }
  }

  test::TempDir tmp_;
  fs::path runtime_;
  std::optional<Child> child_;
  std::string socket_;
  std::string ipc_;
};

// A picture of four quadrants of different colours: it shows the channel order and both flips.
constexpr std::uint32_t kWidth = 320, kHeight = 240;
Rgb quadrant(std::uint32_t x, std::uint32_t y) {
  const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
  if (!bottom) return right ? Rgb{0x20, 0xb0, 0x40} : Rgb{0xd0, 0x30, 0x20};
  return right ? Rgb{0xf0, 0xe0, 0x10} : Rgb{0x20, 0x40, 0xc0};
}

void write_png(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(kWidth * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const Rgb c = quadrant(x, y);
      row[x * 3] = c.r;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.b;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  if (as_root()) ::chmod(path.c_str(), 0644);
}

Rgb pixel(const screenshot::Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.row(y) + static_cast<std::size_t>(x) * 4;
  return f.order == screenshot::PixelOrder::RGBA ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

// The first pixel that differs from the picture, as text; empty when the frame is the picture.
std::string mismatch(const screenshot::Frame& f, const std::function<Rgb(std::uint32_t, std::uint32_t)>& want) {
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      if (pixel(f, x, y) != want(x, y)) {
        return "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + text_of(pixel(f, x, y)) + ", not " +
               text_of(want(x, y));
      }
    }
  }
  return {};
}

struct Size {
  std::uint32_t width, height;
};

// Captures monitor `index` until it shows `want` (at `size`, when given); `last` tells what the last capture showed.
bool shows(screenshot::MonitorSource& source, std::size_t index, std::optional<Size> size,
           const std::function<Rgb(std::uint32_t, std::uint32_t)>& want, std::string& last) {
  return test::wait_until([&] {
    auto frame = source.capture(index);
    if (!frame) {
      last = frame.error().message;
      return false;
    }
    if (frame->width == 0 || (size && (frame->width != size->width || frame->height != size->height))) {
      last = "size " + std::to_string(frame->width) + "x" + std::to_string(frame->height);
      return false;
    }
    last = mismatch(*frame, want);
    return last.empty();
  });
}

// Opens the source on `socket`, as the program does from WAYLAND_DISPLAY.
Result<std::unique_ptr<screenshot::MonitorSource>> open_on(const std::string& socket) {
  ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
  return screenshot::open_wlr_source();
}

TEST(WlrScreencopy, CapturesTheHeadlessOutputAsDrawn) {
  test::TempDir pictures;
  if (as_root()) ::chmod(pictures.path().c_str(), 0711);
  const fs::path picture = pictures / "quadrants.png";
  write_png(picture);
  Sway sway("output HEADLESS-1 mode " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " bg " +
            picture.string() + " stretch\n");
  ASSERT_FALSE(sway.socket().empty());

  auto source = open_on(sway.socket());
  ASSERT_TRUE(source) << source.error().message;
  const auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "HEADLESS-1");
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[0].width, kWidth);
  EXPECT_EQ((*monitors)[0].height, kHeight);

  // swaybg draws once it has started: until then the output shows the compositor's own background.
  std::string last;
  EXPECT_TRUE(shows(**source, 0, Size{kWidth, kHeight}, quadrant, last)) << last << "\n" << sway.log();
}

TEST(WlrScreencopy, AnOutputThatGoesAwayFailsAloneAndQuickly) {
  Sway host("output HEADLESS-1 mode 640x480\n");
  ASSERT_FALSE(host.socket().empty());
  const Rgb colour{0x33, 0x66, 0xcc};
  Sway nested("output * bg " + text_of(colour) + " solid_color\n", &host);
  ASSERT_FALSE(nested.socket().empty());
  ASSERT_TRUE(nested.msg({"create_output"}).is_array());
  ASSERT_TRUE(test::wait_until([&] { return nested.output_names().size() == 2; })) << nested.log();

  auto source = open_on(nested.socket());
  ASSERT_TRUE(source) << source.error().message;
  const auto monitors = (*source)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  ASSERT_EQ((*monitors)[1].name, "WL-2");

  // The second output's window closes on the host: the nested compositor destroys that output while our
  // connection still holds it from the listing.
  ASSERT_TRUE(host.msg({"[title=\"wlroots - WL-2\"]", "kill"}).is_array());
  ASSERT_TRUE(test::wait_until([&] { return nested.output_names() == std::vector<std::string>{"WL-1"}; }))
      << nested.log();

  // Refused by the compositor, not given up on after the source's round time-out (whose text differs).
  const auto gone = (*source)->capture(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "wlr-screencopy: the compositor refused the capture");

  // The output that stayed is still captured, at whatever size it has now.
  std::string last;
  EXPECT_TRUE(shows(
      **source, 0, std::nullopt, [&](std::uint32_t, std::uint32_t) { return colour; }, last))
      << last;
}

}  // namespace
}  // namespace kelvaro
