#pragma once
// The readers of the pages' command arguments: each gives the arguments a command's body takes, or the text the
// page is refused with when they do not fit (an absent key, a value of another JSON type). They run before any body.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "commands/prefs.hpp"
#include "platform/base/json_type.hpp"

namespace kelvaro::commands {

// The texts a command gets when the page's arguments do not fit it: an absent key, and a value of another JSON type
// (`given`: "number", "null", ...; `expected`: "a string", ...).
inline std::string missing_argument_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

inline std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view given,
                                         std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command, given,
                     expected);
}

template <class A>
using Read = tl::expected<A, std::string>;
struct NoArgs {};

inline Read<NoArgs> no_args(std::string_view, const nlohmann::json&) {
  return NoArgs{};
}

// An argument key as a template argument, so one reader serves every key.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Key K>
Read<std::string> text_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, K.view()));
  if (!it->is_string())
    return tl::unexpected(
        invalid_argument_text(command, K.view(), json::type_name(*it, json::TypeWords::Plain), "a string"));
  return it->get<std::string>();
}

// Absent and null both read as none.
template <Key K>
Read<std::optional<std::string>> optional_text_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return tl::unexpected(
        invalid_argument_text(command, K.view(), json::type_name(*it, json::TypeWords::Plain), "a string or null"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

template <Key K>
Read<bool> bool_arg(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json::const_iterator it = args.find(K.view());
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, K.view()));
  if (!it->is_boolean())
    return tl::unexpected(
        invalid_argument_text(command, K.view(), json::type_name(*it, json::TypeWords::Plain), "a boolean"));
  return it->get<bool>();
}

// Two arguments, read in order: the first that does not fit decides the rejection.
template <auto First, auto Second>
auto both(std::string_view command, const nlohmann::json& args)
    -> Read<std::pair<typename decltype(First(command, args))::value_type,
                      typename decltype(Second(command, args))::value_type>> {
  auto a = First(command, args);
  if (!a) return tl::unexpected(std::move(a.error()));
  auto b = Second(command, args);
  if (!b) return tl::unexpected(std::move(b.error()));
  return std::make_pair(std::move(*a), std::move(*b));
}

inline Read<std::string> project_id(std::string_view command, const nlohmann::json& args) {
  return text_arg<"projectId">(command, args);
}

inline Read<std::optional<std::string>> optional_project_id(std::string_view command, const nlohmann::json& args) {
  return optional_text_arg<"projectId">(command, args);
}

struct TrayStatus {
  bool is_running = false;
  std::string text;
};

inline Read<TrayStatus> tray_status(std::string_view command, const nlohmann::json& args) {
  auto read = both<bool_arg<"isRunning">, text_arg<"timeStr">>(command, args);
  if (!read) return tl::unexpected(std::move(read.error()));
  return TrayStatus{read->first, std::move(read->second)};
}

inline Read<UiPrefsPatch> patch_arg(std::string_view command, const nlohmann::json& args) {
  const auto it = args.find("patch");
  if (it == args.end()) return tl::unexpected(missing_argument_text(command, "patch"));
  auto patch = ui_prefs_patch_from_json(*it);
  if (!patch)
    return tl::unexpected(fmt::format("invalid args `patch` for command `{}`: {}", command, patch.error().message));
  return std::move(*patch);
}

}  // namespace kelvaro::commands
