// Build tool: turns the application configuration and the capability of ui/config into C++ data for the context
// builder, resolving the capability against the shell's permission sets into the access table.
//   kelvaro_context_gen --config=app.json --capability=default.json --permissions=shell-permissions.json
//                       --icon=32x32.rgba --author=TEXT --update-feed=URL --pubkey=TEXT --out=context_data.cpp
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cpp_literal.hpp"

namespace fs = std::filesystem;
using kelvaro::context::tools::cpp_string;
using nlohmann::json;

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p);
  return {std::istreambuf_iterator<char>(in), {}};
}

json read_json(const std::string& p) {
  try {
    return json::parse(read_file(p));
  } catch (const json::exception& e) {
    throw std::runtime_error(p + ": " + e.what());
  }
}

const json& member(const json& obj, const std::string& key, const std::string& where) {
  if (!obj.is_object() || !obj.contains(key)) throw std::runtime_error(where + ": missing \"" + key + "\"");
  return obj.at(key);
}

std::string text(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_string()) throw std::runtime_error(where + "." + key + ": not a text");
  return v.get<std::string>();
}

bool flag(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_boolean()) throw std::runtime_error(where + "." + key + ": not a boolean");
  return v.get<bool>();
}

std::string number(const json& obj, const std::string& key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_number_unsigned()) throw std::runtime_error(where + "." + key + ": not a whole number");
  return std::to_string(v.get<std::uint64_t>()) + "u";
}

std::string optional_number(const json& obj, const std::string& key, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return "std::nullopt";
  return number(obj, key, where);
}

std::string optional_text(const json& obj, const std::string& key, const std::string& where) {
  if (!obj.contains(key) || obj.at(key).is_null()) return "std::nullopt";
  return "std::string(" + cpp_string(text(obj, key, where)) + ")";
}

std::string text_list(const json& arr, const std::string& where) {
  if (!arr.is_array()) throw std::runtime_error(where + ": not a list");
  std::string out = "{";
  for (const auto& v : arr) {
    if (!v.is_string()) throw std::runtime_error(where + ": an entry is not a text");
    out += cpp_string(v.get<std::string>()) + ", ";
  }
  return out + "}";
}

// Replaces the build settings' placeholders inside a text.
std::string substitute(std::string s, const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    const std::string token = "@" + name + "@";
    for (auto pos = s.find(token); pos != std::string::npos; pos = s.find(token, pos + value.size()))
      s.replace(pos, token.size(), value);
  }
  return s;
}

// A window label: letters, digits and "-_/:"; '*' and '?' are the only wildcards.
void check_label(const std::string& label, const std::string& where) {
  if (label.empty()) throw std::runtime_error(where + ": empty window label");
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '/' || c == ':' || c == '*' || c == '?';
    if (!ok) throw std::runtime_error(where + ": window label \"" + label + "\" is not a valid pattern");
  }
}

struct Resolved {
  std::set<std::string> operations;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> scopes;
};

void resolve_set(const json& sets, const std::string& name, Resolved& out, std::vector<std::string>& stack) {
  for (const auto& s : stack)
    if (s == name) throw std::runtime_error("permission set \"" + name + "\" includes itself");
  if (!sets.contains(name)) throw std::runtime_error("unknown permission \"" + name + "\"");
  const json& set = sets.at(name);
  stack.push_back(name);
  if (set.contains("operations"))
    for (const auto& op : set.at("operations")) out.operations.insert(op.get<std::string>());
  if (set.contains("sets"))
    for (const auto& inner : set.at("sets")) resolve_set(sets, inner.get<std::string>(), out, stack);
  if (set.contains("scope"))
    for (const auto& [scope, body] : set.at("scope").items()) {
      auto& [allow, deny] = out.scopes[scope];
      for (const auto& a : body.value("allow", json::array())) allow.push_back(a.get<std::string>());
      for (const auto& d : body.value("deny", json::array())) deny.push_back(d.get<std::string>());
    }
  stack.pop_back();
}

std::string window_source(const json& w, std::size_t i) {
  const std::string where = "app.windows[" + std::to_string(i) + "]";
  check_label(text(w, "label", where), where);
  std::ostringstream o;
  o << "  {\n    WindowConfig w;\n"
    << "    w.label = " << cpp_string(text(w, "label", where)) << ";\n"
    << "    w.create = " << flag(w, "create", where) << ";\n"
    << "    w.url = " << cpp_string(text(w, "url", where)) << ";\n"
    << "    w.title = " << cpp_string(text(w, "title", where)) << ";\n"
    << "    w.width = " << number(w, "width", where) << ";\n"
    << "    w.height = " << number(w, "height", where) << ";\n"
    << "    w.min_width = " << optional_number(w, "minWidth", where) << ";\n"
    << "    w.min_height = " << optional_number(w, "minHeight", where) << ";\n"
    << "    w.max_width = " << optional_number(w, "maxWidth", where) << ";\n"
    << "    w.max_height = " << optional_number(w, "maxHeight", where) << ";\n";
  const std::pair<const char*, const char*> flags[] = {
      {"center", "center"},
      {"resizable", "resizable"},
      {"minimizable", "minimizable"},
      {"maximizable", "maximizable"},
      {"closable", "closable"},
      {"visible", "visible"},
      {"focus", "focus"},
      {"focusable", "focusable"},
      {"decorations", "decorations"},
      {"fullscreen", "fullscreen"},
      {"maximized", "maximized"},
      {"alwaysOnTop", "always_on_top"},
      {"alwaysOnBottom", "always_on_bottom"},
      {"visibleOnAllWorkspaces", "visible_on_all_workspaces"},
      {"skipTaskbar", "skip_taskbar"},
      {"transparent", "transparent"},
      {"contentProtected", "content_protected"},
  };
  for (const auto& [key, field] : flags) o << "    w." << field << " = " << flag(w, key, where) << ";\n";
  o << "    d.config.windows.push_back(std::move(w));\n  }\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  for (const char* required :
       {"--config", "--capability", "--permissions", "--icon", "--author", "--update-feed", "--pubkey", "--out"}) {
    if (!args.count(required)) {
      std::fprintf(stderr, "kelvaro_context_gen: missing %s\n", required);
      return 2;
    }
  }
  try {
    // The feed is a build setting: an https base URL, or empty for a build without updates.
    std::string feed = args["--update-feed"];
    while (!feed.empty() && feed.back() == '/') feed.pop_back();
    if (!feed.empty() && feed.rfind("https://", 0) != 0)
      throw std::runtime_error("the update feed must be an https:// address, got \"" + feed + "\"");
    const std::map<std::string, std::string> settings = {{"KELVARO_PACKAGE_AUTHOR", args["--author"]},
                                                         {"KELVARO_UPDATE_FEED", feed},
                                                         {"KELVARO_UPDATER_PUBKEY", args["--pubkey"]}};

    const json cfg = read_json(args["--config"]);
    const json cap = read_json(args["--capability"]);
    const json perms = read_json(args["--permissions"]);
    const std::string icon = read_file(args["--icon"]);
    if (icon.size() != 32 * 32 * 4) throw std::runtime_error("the window icon must be 32 x 32 RGBA (4096 bytes)");

    std::ostringstream o;
    o << std::boolalpha;
    o << "// Generated by kelvaro_context_gen from ui/config. Do not edit.\n"
      << "#include \"context/generated.hpp\"\n\n"
      << "namespace kelvaro::context::generated {\n\nnamespace {\n\n"
      << "const unsigned char kIcon[] = {";
    for (std::size_t i = 0; i < icon.size(); ++i) {
      if (i % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(icon[i])) << ",";
    }
    o << "\n};\n\nContextData make() {\n  ContextData d;\n";

    o << "  d.config.product_name = " << cpp_string(text(cfg, "productName", "config")) << ";\n"
      << "  d.config.version = " << cpp_string(text(cfg, "version", "config")) << ";\n"
      << "  d.config.identifier = " << cpp_string(text(cfg, "identifier", "config")) << ";\n";
    const json& build = member(cfg, "build", "config");
    std::string dev_url = text(build, "devUrl", "build");
    if (dev_url.rfind("http://", 0) != 0 && dev_url.rfind("https://", 0) != 0)
      throw std::runtime_error("build.devUrl is not an http(s) URL: " + dev_url);
    o << "  d.config.frontend_dist = " << cpp_string(text(build, "frontendDist", "build")) << ";\n"
      << "  d.config.dev_url = " << cpp_string(dev_url) << ";\n";

    const json& app = member(cfg, "app", "config");
    const json& windows = member(app, "windows", "app");
    for (std::size_t i = 0; i < windows.size(); ++i) o << window_source(windows[i], i);
    const json& sec = member(app, "security", "app");
    if (text(sec, "pattern", "security") != "plain") throw std::runtime_error("security.pattern: only \"plain\"");
    o << "  d.config.security.csp = " << optional_text(sec, "csp", "security") << ";\n"
      << "  d.config.security.dev_csp = " << optional_text(sec, "devCsp", "security") << ";\n"
      << "  d.config.security.capabilities = " << text_list(member(sec, "capabilities", "security"), "security")
      << ";\n"
      << "  d.config.security.freeze_prototype = " << flag(sec, "freezePrototype", "security") << ";\n"
      << "  d.config.security.asset_protocol_enabled = "
      << flag(member(sec, "assetProtocol", "security"), "enabled", "assetProtocol") << ";\n"
      << "  d.config.security.with_global_shell = " << flag(app, "withGlobalShell", "app") << ";\n";
    const json& bundle = member(cfg, "bundle", "config");
    o << "  d.config.bundle.active = " << flag(bundle, "active", "bundle") << ";\n"
      << "  d.config.bundle.targets = " << cpp_string(text(bundle, "targets", "bundle")) << ";\n"
      << "  d.config.bundle.icons = " << text_list(member(bundle, "icons", "bundle"), "bundle.icons") << ";\n";
    const json& pkg = member(cfg, "package", "config");
    o << "  d.package_name = " << cpp_string(text(pkg, "name", "package")) << ";\n"
      << "  d.description = " << cpp_string(text(pkg, "description", "package")) << ";\n"
      << "  d.authors = " << cpp_string(substitute(text(pkg, "authors", "package"), settings)) << ";\n";
    const json& updater = member(member(cfg, "plugins", "config"), "updater", "plugins");
    if (!feed.empty())
      for (const auto& ep : member(updater, "endpoints", "updater"))
        o << "  d.config.updater.endpoints.push_back(" << cpp_string(substitute(ep.get<std::string>(), settings))
          << ");\n";
    o << "  d.config.updater.pubkey = " << cpp_string(substitute(text(updater, "pubkey", "updater"), settings))
      << ";\n";

    // The capability: one grant (its windows, local origin), given to every operation once per permission entry
    // that reaches it.
    const json& cap_windows = member(cap, "windows", "capability");
    for (const auto& w : cap_windows) check_label(w.get<std::string>(), "capability.windows");
    o << "  d.grants.push_back(RawGrant{" << text_list(cap_windows, "capability.windows") << ", "
      << text_list(cap.value("webviews", json::array()), "capability.webviews") << ", "
      << (flag(cap, "local", "capability") ? "true" : "false") << "});\n";
    const json& sets = member(perms, "sets", "permissions");
    std::map<std::string, std::vector<std::size_t>> table;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> scopes;
    for (const auto& p : member(cap, "permissions", "capability")) {
      Resolved r;
      std::vector<std::string> stack;
      resolve_set(sets, p.get<std::string>(), r, stack);
      for (const auto& op : r.operations) table[op].push_back(0);
      for (const auto& [name, lists] : r.scopes) {
        auto& [allow, deny] = scopes[name];
        for (const auto& a : lists.first)
          if (std::find(allow.begin(), allow.end(), a) == allow.end()) allow.push_back(a);
        for (const auto& d : lists.second)
          if (std::find(deny.begin(), deny.end(), d) == deny.end()) deny.push_back(d);
      }
    }
    for (const auto& [op, grants] : table) {
      o << "  d.operations.push_back(RawOperation{" << cpp_string(op) << ", {";
      for (auto g : grants) o << g << "u, ";
      o << "}});\n";
    }
    for (const auto& [name, lists] : scopes) {
      json allow = lists.first, deny = lists.second;
      o << "  d.scopes.push_back(RawScope{" << cpp_string(name) << ", " << text_list(allow, name) << ", "
        << text_list(deny, name) << "});\n";
    }
    o << "  d.icon_rgba = std::span<const std::uint8_t>(kIcon, sizeof kIcon);\n"
      << "  return d;\n}\n\n}  // namespace\n\n"
      << "const ContextData& context_data() {\n  static const ContextData data = make();\n  return data;\n}\n\n"
      << "}  // namespace kelvaro::context::generated\n";

    const fs::path out = args["--out"];
    fs::create_directories(out.parent_path());
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << o.str();
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvaro_context_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
