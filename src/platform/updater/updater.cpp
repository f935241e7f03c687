#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_lossy.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/uuid.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"

namespace kelvaro::updater {

namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::minutes(30);

bool is_loopback_http(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") ||
         url.starts_with("http://[::1]");
}

// Packages and the feed travel over TLS; plain http only to this machine (the development server and tests).
Result<void> check_url(std::string_view url, std::string_view what) {
  if (url.starts_with("https://") || is_loopback_http(url)) return {};
  return fail(fmt::format("refusing to fetch the {} over an insecure address: {}", what, url));
}

Result<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 19) return fail("bad number");
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("bad number");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("invalid version: {}", text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return bad();
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const auto piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos)) return bad();
    auto n = parse_number(piece);
    if (!n) return bad();
    *parts[i] = *n;
    if (i < 2) core = core.substr(dot + 1);
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const auto id = pre.substr(0, dot);
    if (id.empty()) return bad();
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release is newer than any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto na = parse_number(a.pre[i]);
    const auto nb = parse_number(b.pre[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string current_platform_key() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + arch;
}

Result<Release> parse_feed(std::string_view body, std::string_view platform_key) {
  auto j = json::parse_lossy(body);
  if (!j) return fail("could not read the update feed: " + j.error().message);
  if (!j->is_object()) return fail("could not read the update feed: not an object");
  Release r;
  auto version = json::req_string(*j, "version");
  if (!version) return fail("could not read the update feed: " + version.error().message);
  r.version = *version;
  if (!parse_version(r.version)) return fail("could not read the update feed: invalid version " + r.version);
  // Notes and date of another type read as empty; one given twice makes the feed unreadable, as everywhere.
  for (auto [key, out] : {std::pair{"notes", &r.notes}, std::pair{"pub_date", &r.pub_date}}) {
    const auto it = j->find(key);
    if (it != j->end() && json::is_duplicate(*it)) {
      return fail(fmt::format("could not read the update feed: duplicate key `{}`", key));
    }
    *out = json::opt_string(*j, key).value_or(std::nullopt).value_or("");
  }
  auto platforms = j->find("platforms");
  if (platforms == j->end() || !platforms->is_object()) return fail("could not read the update feed: no platforms");
  auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(fmt::format("the update feed offers no package for {}", platform_key));
  }
  auto url = json::req_string(*entry, "url");
  auto sig = json::req_string(*entry, "signature");
  if (!url || !sig) return fail("could not read the update feed: a package lacks its url or signature");
  r.url = *url;
  auto size = json::opt_u64(*entry, "size");
  if (!size) return fail("could not read the update feed: " + size.error().message);
  if (*size) {
    if (**size > kMaxPackageBytes) {
      return fail(fmt::format("could not read the update feed: a package of {} bytes is more than {}", **size,
                              kMaxPackageBytes));
    }
    r.size_limit = **size;
  }
  auto sig_text = crypto::base64_decode(*sig);
  if (!sig_text) return fail("could not read the update feed: the signature is not base64");
  r.signature.assign(sig_text->begin(), sig_text->end());
  return r;
}

Result<Updater> Updater::build(const UpdaterConfig& config, std::string current_version,
                               std::filesystem::path install_target) {
  if (config.endpoints.empty() || config.endpoints.front().empty() || config.pubkey.empty()) {
    return fail("updates are not configured for this build");
  }
  Updater u;
  u.endpoint_ = config.endpoints.front();
  if (auto ok = check_url(u.endpoint_, "update feed"); !ok) return tl::unexpected(ok.error());
  auto key = parse_public_key_base64(config.pubkey);
  if (!key) return tl::unexpected(key.error());
  u.key_ = *key;
  auto current = parse_version(current_version);
  if (!current) return tl::unexpected(current.error());
  u.current_ = *current;
  if (install_target.empty()) {
    std::error_code ec;
    install_target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("could not find the running program: " + ec.message());
  }
  u.target_ = std::move(install_target);
  return u;
}

Result<std::optional<Release>> Updater::check() const {
  http::Client client;
  http::Request req;
  req.url = endpoint_;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kFeedTimeout;
  auto resp = client.send(req);
  if (!resp) return tl::unexpected(resp.error());
  if (!resp->success()) {
    return fail(fmt::format("Could not fetch a valid release JSON from the remote: status {}",
                            http::status_text(resp->status)));
  }
  // A feed cut short or over the cap is no JSON to read: the transport's own reason says what happened.
  if (resp->body_error) return fail("could not read the update feed: " + *resp->body_error);
  auto release = parse_feed(resp->body, current_platform_key());
  if (!release) return tl::unexpected(release.error());
  auto offered = parse_version(release->version);
  if (compare_versions(*offered, current_) <= 0) return std::optional<Release>{};
  return std::optional<Release>(*release);
}

Result<void> Updater::download_and_install(const Release& release,
                                           const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk,
                                           const std::function<void()>& on_finish) const {
  if (auto ok = check_url(release.url, "update package"); !ok) return ok;
  std::string package;
  http::Client client;
  http::Request req;
  req.url = release.url;
  req.timeout = kDownloadTimeout;
  bool too_large = false;
  auto resp = client.download(
      req,
      [&](std::string_view chunk) {
        if (chunk.size() > release.size_limit - package.size()) {
          too_large = true;
          std::string().swap(package);
          return false;
        }
        package.append(chunk);
        return true;
      },
      [&](std::uint64_t downloaded, std::uint64_t total) {
        if (on_chunk) on_chunk(downloaded, total);
      });
  if (too_large) return fail(fmt::format("the update package is larger than {} bytes", release.size_limit));
  if (!resp) return tl::unexpected(resp.error());
  if (!resp->success()) {
    return fail(fmt::format("Download request failed with status: {}", http::status_text(resp->status)));
  }
  if (resp->body_error) return fail("the download broke off: " + *resp->body_error);
  if (on_finish) on_finish();

  if (auto verified = verify(key_, package, release.signature); !verified) return tl::unexpected(verified.error());

  // Replace the target atomically: a new file beside it, flushed, then renamed over it.
  const auto dir = target_.parent_path();
  const auto tmp = dir / fmt::format(".{}.update-{}", target_.filename().string(), uuid::new_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    return fail(fmt::format("cannot install the update into {}: {}", dir.string(), os_error_text(errno)));
  }
  std::size_t off = 0;
  while (off < package.size()) {
    const ssize_t n = ::write(fd, package.data() + off, package.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot install the update: " + os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot install the update: " + os_error_text(e));
  }
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot install the update: " + os_error_text(e));
  }
  return {};
}

}  // namespace kelvaro::updater
