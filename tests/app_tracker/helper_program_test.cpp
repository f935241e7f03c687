// kelvaro-helper as a process: which lines get an answer, and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <optional>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The helper with piped standard input and output and without a display. `idle_secs` runs its body with that idle
// time instead of the program's 30 s.
class Helper {
 public:
  explicit Helper(std::optional<int> idle_secs = std::nullopt) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("DISPLAY=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.emplace_back("DISPLAY=:65000");  // no such server
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = idle_secs ? KELVARO_HELPER_IDLE_PROBE : KELVARO_HELPER_PATH;
    std::string idle = idle_secs ? std::to_string(*idle_secs) : "";
    std::vector<char*> argv{path.data()};
    if (idle_secs) argv.push_back(idle.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &a, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&a);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(std::string_view text) { ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size())); }
  // The same, but a helper that has just ended is no failure.
  void send_unless_gone(std::string_view text) {
    const ssize_t n = ::write(stdin_, text.data(), text.size());
    if (n < 0) {
      ASSERT_EQ(errno, EPIPE);
    } else {
      ASSERT_EQ(n, ssize_t(text.size()));
    }
  }
  void close_input() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // Everything the helper writes until it closes its output (bounded by 10 s).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Waits up to `limit` for the helper to write or to close its output: the next line (without its line feed), or
  // nothing when the output closed or the time ran out (`closed` tells which).
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        closed_at_ = Clock::now();
      } else {
        buffered_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  bool closed() const { return closed_; }
  Clock::time_point closed_at() const { return closed_at_; }
  // Time from the start of the helper to the end of its output.
  Clock::duration lifetime() const { return closed_at_ - started_; }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  bool closed_ = false;
  Clock::time_point started_;
  Clock::time_point closed_at_;
};

// The idle time the tests run the helper's body with instead of the program's 30 s.
constexpr int kIdleSecs = 3;

constexpr std::string_view kOsAnswer = "{\"v\":1,\"error\":\"os\"}\n";

TEST(HelperProgram, AnswersValidRequestsOnlyAndExitsAtTheEndOfInput) {
  Helper h;
  h.send("{\"v\":1,\"request\":\"sample\"}\n");
  h.send(" \t{\"v\":1,\"request\":\"sample\"}\t \n");  // white space around
  for (const char* ignored : {"{\"v\":2,\"request\":\"sample\"}\n", "{\"v\":1,\"request\":\"Sample\"}\n", "{\"v\":1}\n",
                              "\n", "not json\n", "{\"v\":1,\"v\":1,\"request\":\"sample\"}\n"}) {
    h.send(ignored);
  }
  h.send("{\"v\":1,\"request\":\"sample\"}");  // the last line without its line feed
  h.close_input();
  std::string expected;
  for (int i = 0; i < 3; ++i) expected += kOsAnswer;  // no X server: "os"
  EXPECT_EQ(h.read_to_end(), expected);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(HelperProgram, InputThatIsNotUtf8EndsIt) {
  Helper h;
  h.send("{\"v\":1,\"request\":\"sample\"}\n\xff\xfe\n{\"v\":1,\"request\":\"sample\"}\n");
  EXPECT_EQ(h.read_to_end(), kOsAnswer);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(HelperProgram, LinesAreReadWholeUpToTheProtocolsLongestLine) {
  const std::string request = "{\"v\":1,\"request\":\"sample\"}";
  const std::string padded = std::string(6000, ' ') + request + std::string(3000, '\t') + "\n";
  const std::string unknown_key = "{\"v\":1,\"note\":\"" + std::string(10'000, 'n') + "\",\"request\":\"sample\"}\n";
  const std::string long_not_utf8 = std::string(10'000, 'x') + "\xff\n";
  // Longer than any line of the protocol (64 KiB): dropped unread, even when it holds a valid request.
  const std::string overlong = std::string(4 * 1024 * 1024, ' ') + request + "\n";
  const std::string overlong_not_utf8 = std::string(100'000, 'x') + "\xff\n";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"valid request with white space around it", padded + request + "\n",
       std::string(kOsAnswer) + std::string(kOsAnswer)},
      {"valid request with a long unknown key", unknown_key, std::string(kOsAnswer)},
      {"long line that is not UTF-8 ends it", long_not_utf8 + request + "\n", ""},
      {"overlong lines are dropped and the next line is read", overlong + overlong_not_utf8 + request + "\n",
       std::string(kOsAnswer)},
      {"an overlong last line without its line feed is dropped",
       request + "\n" + overlong.substr(0, overlong.size() - 1), std::string(kOsAnswer)},
  };
  for (const auto& c : cases) {
    Helper h;
    h.send(c.input);
    h.close_input();
    EXPECT_EQ(h.read_to_end(), c.output) << c.name;
    EXPECT_EQ(h.wait_exit(), 0) << c.name;
  }
}

TEST(HelperProgram, ExitsAfterTheIdleTimeWithoutAnyRequest) {
  Helper h(kIdleSecs);
  EXPECT_FALSE(h.next_line(std::chrono::seconds(kIdleSecs + 4)));
  ASSERT_TRUE(h.closed());
  // The check runs once a second on whole seconds: less than a second early, up to a second late.
  EXPECT_GE(h.lifetime(), std::chrono::seconds(kIdleSecs - 1));
  EXPECT_LE(h.lifetime(), std::chrono::seconds(kIdleSecs + 2));
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(HelperProgram, OnlyValidRequestsKeepItAlive) {
  Helper h(kIdleSecs);
  // Valid requests for longer than the idle time: each is answered, the helper stays.
  const auto until = Clock::now() + std::chrono::seconds(kIdleSecs + 2);
  Clock::time_point last_valid;
  while (Clock::now() < until) {
    last_valid = Clock::now();
    h.send("{\"v\":1,\"request\":\"sample\"}\n");
    ASSERT_EQ(h.next_line(1s), kOsAnswer.substr(0, kOsAnswer.size() - 1));
    EXPECT_FALSE(h.next_line(400ms));  // nothing more, and still there
    ASSERT_FALSE(h.closed());
  }
  // Then only lines that are no valid request: they get no answer and do not move the deadline.
  for (int i = 0; i < 40 && !h.closed(); ++i) {
    for (const char* ignored : {"{\"v\":2,\"request\":\"sample\"}\n", "{\"v\":1,\"request\":\"Sample\"}\n", "\n"}) {
      h.send_unless_gone(ignored);
    }
    EXPECT_FALSE(h.next_line(200ms));
  }
  ASSERT_TRUE(h.closed());
  EXPECT_GE(h.closed_at() - last_valid, std::chrono::seconds(kIdleSecs - 1));
  EXPECT_LE(h.closed_at() - last_valid, std::chrono::seconds(kIdleSecs + 2));
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
