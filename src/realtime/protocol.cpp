#include "realtime/protocol.hpp"

#include <cctype>

#include <fmt/format.h>

#include "platform/base/json_lossy.hpp"
#include "platform/base/log.hpp"

namespace kelvaro::realtime {
namespace {

constexpr std::string_view kProtocolTarget = "kelvaro_lib::realtime::actor";

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string fallback_socket_url(std::string_view api_host) {
  return fmt::format("wss://{}{}?{}", api_host, kSocketPath, kSocketQuery);
}

std::string socket_url(std::string_view api_root, std::string_view fallback) {
  const auto sep = api_root.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(fallback);
  for (std::size_t i = 0; i < sep; ++i) {
    if (!scheme_char(api_root[i], i == 0)) return std::string(fallback);
  }
  std::string scheme = lower(api_root.substr(0, sep));
  const std::string_view rest = api_root.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find_first_of(" \t\r\n\\") != std::string_view::npos) {
    return std::string(fallback);
  }
  std::string_view fragment;
  if (end != std::string_view::npos) {
    if (const auto hash = rest.find('#', end); hash != std::string_view::npos) fragment = rest.substr(hash);
  }
  // A port equal to the scheme's default is not part of the serialised URL.
  std::string host(authority);
  const std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (!default_port.empty() && colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
      std::string_view(host).substr(colon) == default_port) {
    host.resize(colon);
  }
  if (scheme == "https") scheme = "wss";
  if (scheme == "http") scheme = "ws";
  return fmt::format("{}://{}{}?{}{}", scheme, host, kSocketPath, kSocketQuery, fragment);
}

std::string connect_frame(std::string_view access_token) {
  return fmt::format("40{},{{\"token\":{}}}", kNamespace, json::dump(json::Json(std::string(access_token))));
}

Frame classify(std::string_view t) {
  Frame f;
  const std::string disconnect = fmt::format("41{}", kNamespace);
  if (t == "2") {
    f.kind = Frame::Kind::Ping;
    return f;
  }
  if (t == disconnect || t == disconnect + ",") {
    f.kind = Frame::Kind::NamespaceDisconnect;
    return f;
  }
  if (t.size() >= 2 && t.starts_with("44")) {
    f.kind = Frame::Kind::NamespaceError;
    return f;
  }
  const std::string_view body = t.starts_with('4') ? t.substr(1) : t;
  const std::string prefix = fmt::format("2{},", kNamespace);
  std::string_view payload;
  if (body.starts_with(prefix)) {
    payload = body.substr(prefix.size());
  } else if (body.size() >= 2 && body[0] == '2' && (body[1] == '[' || body[1] == '"')) {
    payload = body.substr(1);
  } else {
    log::debug(kProtocolTarget, "[realtime] unhandled packet: {}", log::escape(t));
    f.kind = Frame::Kind::Unhandled;
    return f;
  }
  auto parsed = json::parse_lossy(payload);
  if (!parsed || !parsed->is_array()) {
    log::debug(kProtocolTarget, "[realtime] non-json payload: {}", log::escape(payload));
    f.kind = Frame::Kind::NotArray;
    return f;
  }
  f.kind = Frame::Kind::Event;
  json::Json& items = *parsed;
  if (!items.empty() && items[0].is_string()) f.name = items[0].get<std::string>();
  if (items.size() >= 2) f.data = std::move(items[1]);
  return f;
}

rt::Task<std::optional<std::string>> read_text_timeout(ws::Connection& conn, rt::Duration timeout) {
  for (;;) {
    auto op = conn.next(timeout);
    ws::Message m = co_await std::move(op);
    switch (m.kind) {
      case ws::Message::Kind::Text:
        co_return std::move(m.text);
      case ws::Message::Kind::Binary:
        continue;
      // A close message is dropped like any other, but nothing can follow it.
      case ws::Message::Kind::Close:
      case ws::Message::Kind::Timeout:
      case ws::Message::Kind::End:
      case ws::Message::Kind::Error:
        co_return std::nullopt;
    }
  }
}

rt::Task<bool> namespace_handshake(ws::Connection& conn, std::string_view access_token, const SocketLimits& limits) {
  auto reading_open = read_text_timeout(conn, limits.open_wait);
  auto open = co_await std::move(reading_open);
  if (!open) {
    log::error(kProtocolTarget, "[realtime] timeout waiting for Engine.IO OPEN");
    co_return false;
  }
  log::info(kProtocolTarget, "[realtime] Engine.IO OPEN: {}", log::escape(*open));

  log::info(kProtocolTarget, "[realtime] sending Socket.IO CONNECT for {}", kNamespace);
  auto sending = conn.send_text(connect_frame(access_token));
  auto sent = co_await std::move(sending);
  if (!sent) {
    log::error(kProtocolTarget, "[realtime] send CONNECT failed: {}", log::escape(sent.error().message));
    co_return false;
  }

  auto reading_ack = read_text_timeout(conn, limits.ack_wait);
  auto ack = co_await std::move(reading_ack);
  if (!ack) {
    log::error(kProtocolTarget, "[realtime] timeout waiting for CONNECT ACK");
    co_return false;
  }
  log::info(kProtocolTarget, "[realtime] CONNECT ACK: {}", log::escape(*ack));
  if (ack->size() >= 2 && ack->starts_with("44")) {
    log::error(kProtocolTarget, "[realtime] namespace connect rejected: {}", log::escape(*ack));
    co_return false;
  }
  if (ack->starts_with("40")) {
    log::info(kProtocolTarget, "[realtime] connected to namespace {}", kNamespace);
    co_return true;
  }
  log::warn(kProtocolTarget, "[realtime] unexpected ACK packet: {}", log::escape(*ack));
  co_return false;
}

}  // namespace kelvaro::realtime
