#pragma once
// The updater: reads the signed update feed, compares the offered version with the running one, downloads the
// package with progress, verifies its minisign signature against the key built into the program and installs it in
// place of the running executable. Nothing is installed unless the signature verifies.
//
// The feed ("/latest.json") is one JSON object:
//   {"version": "1.0.34", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../Kelvaro", "signature": "<base64 of the .minisig file>",
//                                   "size": 12345678}}}
// "size" (bytes, optional) bounds the download; without it no package beyond kMaxPackageBytes is taken.
// Calls block (network): run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/updater/minisign.hpp"

namespace kelvaro::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the feed: one https address ending in "/latest.json"
  std::string pubkey;                  // base64 text of the minisign public-key file
};

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct Release {
  std::string version;
  std::string url;
  std::uint64_t size_limit = kMaxPackageBytes;  // the feed's stated size, else kMaxPackageBytes
  std::string signature;                        // the .minisig file's text
  std::string notes;
  std::string pub_date;
};

// Semantic versions ("1.0.33", "v1.2.0-beta.1"); the comparison ignores build metadata.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};
[[nodiscard]] Result<Version> parse_version(std::string_view text);
// <0, 0, >0 as a is older than, equal to, newer than b.
int compare_versions(const Version& a, const Version& b);

// Reads a feed body. The platform key is e.g. "linux-x86_64".
[[nodiscard]] Result<Release> parse_feed(std::string_view body, std::string_view platform_key);
std::string current_platform_key();

class Updater {
 public:
  // Fails when the build carries no feed or no key ("updates are not configured for this build"), or a bad key.
  // `install_target` is the file the package replaces (empty: the running executable).
  [[nodiscard]] static Result<Updater> build(const UpdaterConfig& config, std::string current_version,
                                             std::filesystem::path install_target = {});

  // Asks the feed; a release only when it is newer than the running version.
  [[nodiscard]] Result<std::optional<Release>> check() const;

  // Downloads (calling `on_chunk(downloaded, total)` after every chunk; total 0 when unknown), calls `on_finish`,
  // verifies the signature and replaces the install target atomically. Any failure leaves the target untouched;
  // a package longer than `release.size_limit` is refused ("the update package is larger than {N} bytes") as soon
  // as that shows, without keeping what arrived.
  [[nodiscard]] Result<void> download_and_install(const Release& release,
                                                  const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk,
                                                  const std::function<void()>& on_finish) const;

 private:
  Updater() = default;
  std::string endpoint_;
  MinisignPublicKey key_;
  Version current_;
  std::filesystem::path target_;
};

}  // namespace kelvaro::updater
