#include "context/context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "context/generated.hpp"

namespace kelvaro::context {

namespace {

Result<std::uint64_t> numeric_part(std::string_view s, std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || (s.size() > 1 && s.front() == '0'))
    return fail(fmt::format("invalid semantic version \"{}\"", text));
  return v;
}

bool identifiers_ok(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    auto id = s.substr(start, end - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id.front() == '0') return false;
    start = end + 1;
  }
  return true;
}

Result<Grant> compile_grant(const generated::RawGrant& raw) {
  Grant g;
  g.local = raw.local;
  for (const auto& w : raw.windows) {
    auto p = Pattern::compile(w);
    if (!p) return fail(fmt::format("window pattern: {}", p.error().message));
    g.windows.push_back(std::move(*p));
  }
  for (const auto& w : raw.webviews) {
    auto p = Pattern::compile(w);
    if (!p) return fail(fmt::format("web view pattern: {}", p.error().message));
    g.webviews.push_back(std::move(*p));
  }
  return g;
}

Result<shell::UrlScope> compile_scope(const generated::RawScope& raw) {
  shell::UrlScope s;
  for (const auto& a : raw.allow) {
    if (auto p = Pattern::compile(a); !p) return fail(p.error());
    s.allow.push_back(a);
  }
  for (const auto& d : raw.deny) {
    if (auto p = Pattern::compile(d); !p) return fail(p.error());
    s.deny.push_back(d);
  }
  return s;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers_ok(v.build, false)) return fail(fmt::format("invalid semantic version \"{}\"", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers_ok(v.pre_release, true)) return fail(fmt::format("invalid semantic version \"{}\"", text));
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return fail(fmt::format("invalid semantic version \"{}\"", text));
  auto major = numeric_part(core.substr(0, d1), text);
  auto minor = numeric_part(core.substr(d1 + 1, d2 - d1 - 1), text);
  auto patch = numeric_part(core.substr(d2 + 1), text);
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<ApplicationContext> build_context(AssetTable assets) {
  const generated::ContextData& data = generated::context_data();
  ApplicationContext ctx;
  ctx.config = data.config;
  ctx.assets = std::move(assets);

  auto version = SemVer::parse(data.config.version);
  if (!version) return fail(version.error());
  ctx.package_info = ProductInfo{data.config.product_name, *version, data.authors, data.description, data.package_name};

  std::vector<Grant> grants;
  for (const auto& raw : data.grants) {
    auto g = compile_grant(raw);
    if (!g) return fail(g.error());
    grants.push_back(std::move(*g));
  }
  OperationTable allowed;
  for (const auto& op : data.operations) {
    auto& list = allowed[op.name];
    for (std::size_t i : op.grants) {
      if (i >= grants.size()) return fail(fmt::format("access table: grant {} of {} does not exist", i, op.name));
      list.push_back(grants[i]);
    }
  }
  std::map<std::string, shell::UrlScope, std::less<>> scopes;
  for (const auto& raw : data.scopes) {
    auto s = compile_scope(raw);
    if (!s) return fail(s.error());
    scopes.emplace(raw.name, std::move(*s));
  }
  ctx.authority = AccessAuthority(std::move(allowed), std::move(scopes));

  if (data.icon_rgba.size() != 32u * 32u * 4u) return fail("default window icon is not 32 x 32 RGBA");
  ctx.default_window_icon = WindowIcon{32, 32, data.icon_rgba};
  return ctx;
}

std::vector<shell::WindowOptions> startup_windows(const AppConfig& config) {
  std::vector<shell::WindowOptions> out;
  auto size = [](std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) -> std::optional<shell::Size> {
    if (!w || !h) return std::nullopt;
    return shell::Size{static_cast<int>(*w), static_cast<int>(*h)};
  };
  for (const WindowConfig& w : config.windows) {
    if (!w.create) continue;
    shell::WindowOptions o;
    o.label = w.label;
    o.path = w.url.starts_with("/") ? w.url : "/" + w.url;
    o.title = w.title;
    o.inner_size = shell::Size{static_cast<int>(w.width), static_cast<int>(w.height)};
    o.min_size = size(w.min_width, w.min_height);
    o.max_size = size(w.max_width, w.max_height);
    o.resizable = w.resizable;
    o.center = w.center;
    o.decorations = w.decorations;
    o.always_on_top = w.always_on_top;
    o.sticky = w.visible_on_all_workspaces;
    o.visible = w.visible;
    o.focus = w.focus;
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

struct ThreadJob {
  const ContextBuilder* builder;
  AssetTable assets;
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* run_builder(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    auto ctx = (*job->builder)(std::move(job->assets));
    if (ctx)
      job->context = std::move(*ctx);
    else
      job->failure = ctx.error().message;
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(kContextFailureExit);
}

}  // namespace

ApplicationContext create_context_or_exit(AssetTable assets, const ContextBuilder& builder) {
  ThreadJob job{&builder, std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, run_builder, &job) != 0)
    die("fatal: unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "create-context");
  if (int rc = pthread_join(thread, nullptr); rc != 0)
    die(fmt::format("fatal: waiting for the context thread failed (error {})", rc));
  if (!job.context) die(fmt::format("the generated application context panicked during creation: {}", job.failure));
  return std::move(*job.context);
}

}  // namespace kelvaro::context
