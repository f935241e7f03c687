#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kelvaro::context {

AssetTable::AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  std::string with_slash;
  if (key.empty() || key.front() != '/') {
    with_slash = "/";
    with_slash += key;
    key = with_slash;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::vector<std::uint8_t> out(e->size);
  std::size_t out_size = out.size();
  // The decoded length is recorded at build time, so one buffer of exactly that size takes the whole stream; a
  // stream that wants more, or less, is damaged.
  if (BrotliDecoderDecompress(e->stored.size(), e->stored.data(), &out_size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != e->size)
    return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::page_hashes(std::string_view) const {
  return {};
}

std::string_view mime_type(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(key.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `s[i]`, or the length of its longest valid prefix negated (at least 1),
// which is the run that one replacement character stands for.
int utf8_sequence(const std::string& s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char b = at(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return len;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<Asset> AssetTable::lookup(std::string_view path) const {
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode_lossy(path);
  if (name.empty())
    name = "index.html";
  else if (name.front() == '/')
    name.erase(0, 1);

  for (const std::string& key : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    const AssetEntry* e = find(key);
    if (!e) continue;
    auto bytes = get(e->key);
    if (!bytes) return std::nullopt;
    return Asset{std::string(mime_type(e->key)), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace kelvaro::context
