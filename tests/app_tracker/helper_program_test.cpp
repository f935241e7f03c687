// kelvaro-helper as a process: which lines get an answer, and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

// The helper with piped standard input and output and without a display.
class Helper {
 public:
  Helper() {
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
    char path[] = KELVARO_HELPER_PATH;
    char* argv[] = {path, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path, &a, nullptr, argv, env.data()), 0);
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
};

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

}  // namespace
