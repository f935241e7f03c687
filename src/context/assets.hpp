#pragma once
// The embedded page set: every file of the built pages as one Brotli stream, decoded on each request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/assets.hpp"

namespace kelvaro::context {

struct AssetEntry {
  std::string_view key;                  // the file's path, beginning with "/"
  std::span<const std::uint8_t> stored;  // one Brotli stream; the storage outlives the table
  std::size_t size = 0;                  // decoded length
};

using Asset = shell::Asset;

// Value type; the shell serves app:// from it through shell::AssetProvider.
class AssetTable final : public shell::AssetProvider {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<AssetEntry> entries);

  // The page set built into the program.
  static AssetTable embedded();

  // Called once before the shell serves from the table; there is nothing to prepare.
  void prepare() const {}

  // The decoded bytes of the entry named exactly `key` (a missing leading "/" is added), into a new buffer each
  // call; nothing when there is no such entry or its stream does not decode. Any thread.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  const std::vector<AssetEntry>& entries() const { return entries_; }

  // The page hashes for every page followed by those of `key`; none in this program.
  std::vector<std::string> page_hashes(std::string_view key) const;

  // Answers a request of the program's URL scheme: `path` is the request's path (a query or fragment is
  // ignored). One trailing "/" is dropped, the rest percent-decoded, and the name tried as is, with ".html",
  // with "/index.html", and finally "index.html" is served. Nothing only when even "/index.html" is missing.
  std::optional<Asset> lookup(std::string_view path) const;

  // shell::AssetProvider: the same as lookup. Worker threads, several at once.
  std::optional<Asset> serve(std::string_view request_path) const override { return lookup(request_path); }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::vector<AssetEntry> entries_;  // sorted by key
};

// The response type of a served file, by its extension.
std::string_view mime_type(std::string_view key);

// Percent-decodes `text`; bytes that do not form UTF-8 become U+FFFD. A '%' not followed by two hex digits stays.
std::string percent_decode_lossy(std::string_view text);

}  // namespace kelvaro::context
