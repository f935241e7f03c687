#pragma once
// What the build generates from ui/config (context_data.cpp) for the context builder. Internal to this area.
#include <span>
#include <string>
#include <vector>

#include "context/config.hpp"

namespace kelvaro::context::generated {

struct RawGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
};

struct RawOperation {
  std::string name;
  std::vector<std::size_t> grants;  // indexes into ContextData::grants
};

struct RawScope {
  std::string name;  // e.g. "opener:url"
  std::vector<std::string> allow, deny;
};

struct ContextData {
  AppConfig config;
  std::string package_name, description, authors;
  std::vector<RawGrant> grants;
  std::vector<RawOperation> operations;
  std::vector<RawScope> scopes;
  std::span<const std::uint8_t> icon_rgba;  // 32 × 32
};

const ContextData& context_data();

}  // namespace kelvaro::context::generated
