// Memory of the UI process and of WebKit's helper processes with one window loaded, as PSS (proportional set size:
// each shared page split between the processes that map it, so the figures add up to what the machine pays; RSS
// would count every shared library once per process).
// With the built-in page it is the floor under the program: the shell as the program sets it up, with no program.
// Run under a display (see measure.sh). Usage: shell_memory [PAGE_DIR]
//   PAGE_DIR: a built page set to serve (index.html and its files); default: a small built-in page.
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/gtk/shell.hpp"

using namespace kelvaro::shell;

namespace {

class BuiltInPage final : public AssetProvider {
 public:
  std::optional<Asset> serve(std::string_view) const override {
    static const std::string html =
        "<!doctype html><html><head><meta charset=utf-8><style>body{font:14px sans-serif;margin:0}"
        ".row{display:flex;gap:8px;padding:4px}</style></head><body><div id=root></div><script>"
        "const r=document.getElementById('root');for(let i=0;i<200;i++){const d=document.createElement('div');"
        "d.className='row';d.textContent='Project '+i;r.appendChild(d);}</script></body></html>";
    return Asset{"text/html", {html.begin(), html.end()}};
  }
};

class DirPages final : public AssetProvider {
 public:
  explicit DirPages(std::string dir) : dir_(std::move(dir)) {}
  std::optional<Asset> serve(std::string_view path) const override {
    std::string p(path);
    if (p.find("..") != std::string::npos) return std::nullopt;
    if (p.empty() || p == "/") p = "/index.html";
    std::ifstream f(dir_ + p, std::ios::binary);
    if (!f) f.open(dir_ + "/index.html", std::ios::binary);
    if (!f) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return Asset{mime(p), std::move(bytes)};
  }

 private:
  static std::string mime(const std::string& p) {
    static const std::map<std::string, std::string> types = {{".js", "text/javascript"},
                                                             {".css", "text/css"},
                                                             {".json", "application/json"},
                                                             {".png", "image/png"},
                                                             {".svg", "image/svg+xml"}};
    const auto dot = p.rfind('.');
    if (dot != std::string::npos)
      if (auto it = types.find(p.substr(dot)); it != types.end()) return it->second;
    return "text/html";
  }
  std::string dir_;
};

long pss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

std::string comm(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(f, c);
  return c;
}

int parent(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  char state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

bool descends_from(int pid, int ancestor) {
  for (int p = parent(pid), hops = 0; p > 1 && hops < 16; p = parent(p), ++hops)
    if (p == ancestor) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Shell::init_toolkit();  // as the program starts it
  ShellConfig cfg;
  cfg.app_id = "io.kelvaro.shellmemory";
  if (argc > 1)
    cfg.assets = std::make_shared<DirPages>(argv[1]);
  else
    cfg.assets = std::make_shared<BuiltInPage>();
  WindowOptions w;
  w.label = "main";
  w.path = "/index.html";
  w.title = "Kelvaro";
  w.inner_size = {410, 580};
  cfg.windows.push_back(w);
  Shell shell(std::move(cfg));
  auto started = shell.start();
  if (!started || *started != Shell::StartResult::Started) {
    std::fprintf(stderr, "shell did not start\n");
    return 1;
  }
  g_timeout_add(
      20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  auto pump_for = [&](std::chrono::milliseconds d, auto cond) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!cond() && std::chrono::steady_clock::now() < end) shell.iterate(true);
    return cond();
  };
  if (!pump_for(std::chrono::seconds(30), [&] { return shell.page_loaded("main"); })) {
    std::fprintf(stderr, "page did not load\n");
    return 1;
  }
  // Let layout, painting and the first garbage collections settle.
  pump_for(std::chrono::seconds(3), [] { return false; });

  const int self = getpid();
  long web = 0, network = 0;
  int web_count = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || !descends_from(pid, self)) continue;
      const std::string c = comm(pid);
      if (c.find("WebProcess") != std::string::npos || c.find("WebKitWebProces") != std::string::npos) {
        web += pss_kib(pid);
        ++web_count;
      } else if (c.find("Network") != std::string::npos) {
        network += pss_kib(pid);
      }
    }
    closedir(d);
  }
  const long ui = pss_kib(self);
  const char* comp = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  std::printf(
      "{\"compositing_disabled\": %s, \"ui_pss_mib\": %.1f, \"web_processes\": %d, \"web_pss_mib\": %.1f, "
      "\"network_pss_mib\": %.1f, \"total_pss_mib\": %.1f}\n",
      comp && *comp == '1' ? "true" : "false", ui / 1024.0, web_count, web / 1024.0, network / 1024.0,
      (ui + web + network) / 1024.0);
  return 0;
}
