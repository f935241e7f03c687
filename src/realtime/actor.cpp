#include "realtime/actor.hpp"

#include <algorithm>
#include <limits>

#include "db/models/user.hpp"
#include "platform/base/log.hpp"
#include "platform/runtime/guard.hpp"
#include "settings/in_force.hpp"
#include "settings/organisation.hpp"

namespace kelvaro::realtime {
namespace {

constexpr std::string_view kActorTarget = "kelvaro_lib::realtime::actor";

// One attempt's view of the actor's inputs.
class Session {
 public:
  explicit Session(RealtimeInputs& in) : in_(in) {}

  rt::Task<void> wait(std::chrono::seconds d) {
    if (in_.wait) {
      auto op = in_.wait(d);
      co_await std::move(op);
    } else {
      auto op = rt::sleep_for(d);
      co_await std::move(op);
    }
  }

  rt::Task<std::optional<db::User>> current_user() {
    auto op = rt::run_blocking([&] { return db::User::get_current(in_.pool); });
    auto user = co_await std::move(op);
    if (!user) co_return std::nullopt;
    co_return std::move(*user);
  }

  // Serves the namespace connection until one of its end conditions.
  rt::Task<void> serve(ws::Connection& conn, const db::User& attempt_user, const std::string& org,
                       const std::string& token) {
    for (;;) {
      auto reading = conn.next(in_.limits.read_wait);
      ws::Message m = co_await std::move(reading);
      switch (m.kind) {
        case ws::Message::Kind::Timeout:
          log::warn(kActorTarget, "[realtime] read timeout \u2014 reconnecting");
          co_return;
        case ws::Message::Kind::End:
          log::warn(kActorTarget, "[realtime] stream ended");
          co_return;
        case ws::Message::Kind::Error:
          log::error(kActorTarget, "[realtime] ws error: {}", log::escape(m.text));
          co_return;
        case ws::Message::Kind::Close:
          log::warn(kActorTarget, "[realtime] server closed connection");
          co_return;
        case ws::Message::Kind::Binary:
          continue;
        case ws::Message::Kind::Text:
          break;
      }
      const Frame f = classify(m.text);
      switch (f.kind) {
        case Frame::Kind::Ping: {
          auto sending = conn.send_text(std::string(kPongFrame));
          auto sent = co_await std::move(sending);
          if (!sent) {
            log::error(kActorTarget, "[realtime] send PONG failed: {}", log::escape(sent.error().message));
            co_return;
          }
          auto reading_user = current_user();
          auto now_user = co_await std::move(reading_user);
          if (!now_user) {
            log::info(kActorTarget, "[realtime] user gone \u2014 disconnecting");
            co_return;
          }
          if (now_user->access_token != token) {
            log::info(kActorTarget, "[realtime] token rotated \u2014 reconnecting");
            co_return;
          }
          continue;
        }
        case Frame::Kind::NamespaceDisconnect:
          log::warn(kActorTarget, "[realtime] namespace disconnected by server: {}", log::escape(m.text));
          co_return;
        case Frame::Kind::NamespaceError:
          log::warn(kActorTarget, "[realtime] namespace error packet: {}", log::escape(m.text));
          co_return;
        case Frame::Kind::Unhandled:
        case Frame::Kind::NotArray:
          continue;
        case Frame::Kind::Event:
          break;
      }
      bool refetch = false;
      if (f.name == kOrgSettingsEvent) {
        refetch = true;
      } else if (f.name == kMemberSettingsEvent) {
        const json::Json* user_id = f.data.is_object() && f.data.contains("userId") ? &f.data["userId"] : nullptr;
        if (user_id == nullptr || !user_id->is_string() || user_id->get<std::string>().empty() ||
            user_id->get<std::string>() == attempt_user.remote_id) {
          refetch = true;
        } else {
          log::debug(kActorTarget, "[realtime] settings event for another user ({}) \u2014 ignored",
                     log::escape(user_id->get<std::string>()));
        }
      } else {
        log::debug(kActorTarget, "[realtime] event '{}' \u2014 ignored", log::escape(f.name));
      }
      if (!refetch) continue;
      auto refetching = refetch_settings(f.name, org);
      const bool keep = co_await std::move(refetching);
      if (!keep) co_return;
    }
  }

 private:
  // False when the connection is to end (nobody signed in any more).
  rt::Task<bool> refetch_settings(const std::string& event, const std::string& org) {
    log::info(kActorTarget, "[realtime] {} \u2014 re-fetching settings from REST", event);
    auto reading_user = current_user();
    auto fresh = co_await std::move(reading_user);
    if (!fresh) co_return false;
    const settings::Source source{in_.pool, in_.fetch, in_.tracking, in_.clock};
    auto fetching = rt::run_blocking([&] {
      return settings::bring_into_force(
          source, {in_.settings, std::nullopt}, *fresh, org, kActorTarget, settings::Occasion::Pushed,
          [](const Error& e) -> std::optional<TrackingSettings> {
            log::warn(kActorTarget, "[realtime] refresh failed: {} \u2014 keeping last-known settings",
                      log::escape(e.message));
            return std::nullopt;
          });
    });
    auto applied = co_await std::move(fetching);
    if (applied && in_.events != nullptr) (void)in_.events->emit_all("settings-updated", nullptr);
    co_return true;
  }

  RealtimeInputs& in_;
};

}  // namespace

std::string socket_url_for(const api::ApiRoot& root) {
  const std::string& text = root.url();
  const auto start = text.find("://");
  const auto authority =
      start == std::string::npos ? std::string() : text.substr(start + 3, text.find('/', start + 3) - start - 3);
  return socket_url(text, fallback_socket_url(authority));
}

std::chrono::seconds backoff_wait(std::uint32_t short_sessions) {
  const std::uint32_t exponent = std::min<std::uint32_t>(short_sessions == 0 ? 0 : short_sessions - 1, 9);
  return std::min(std::chrono::seconds(std::int64_t{1} << exponent), kMaxBackoff);
}

namespace {

// One attempt: find the user and organisation, connect, serve the namespace, then wait out the back-off.
rt::Task<void> attempt(RealtimeInputs& in, Session& session, std::uint32_t& short_sessions) {
  auto reading_user = session.current_user();
  auto user = co_await std::move(reading_user);
  if (!user) {
    auto op = session.wait(kRetryWait);
    co_await std::move(op);
    co_return;
  }
  const auto org = settings::choose_org(in.active_org.get(), user->org_id);
  if (!org) {
    auto op = session.wait(kRetryWait);
    co_await std::move(op);
    co_return;
  }

  log::info(kActorTarget, "[realtime] connecting to {}", in.socket_url);
  auto opening = ws::open(in.socket_url, in.limits.open);
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::error(kActorTarget, "[realtime] ws connect failed: {} \u2014 retry in {}s",
               log::escape(opened.error().message), kRetryWait.count());
    auto op = session.wait(kRetryWait);
    co_await std::move(op);
    co_return;
  }
  std::unique_ptr<ws::Connection> conn = std::move(*opened);

  auto shaking = namespace_handshake(*conn, user->access_token, in.limits);
  const bool accepted = co_await std::move(shaking);
  if (!accepted) {
    auto op = session.wait(kRetryWait);
    co_await std::move(op);
    co_return;
  }

  const MonoTime connected_since = in.clock->mono_now();
  const std::string token = user->access_token;
  auto serving = session.serve(*conn, *user, *org, token);
  co_await std::move(serving);

  const auto elapsed = in.clock->mono_now() - connected_since;
  const auto d =
      elapsed.count() < 0 ? std::chrono::seconds(0) : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::chrono::seconds next_wait(1);
  if (d >= kLongSession) {
    short_sessions = 0;
  } else {
    if (short_sessions < std::numeric_limits<std::uint32_t>::max()) ++short_sessions;
    next_wait = backoff_wait(short_sessions);
    if (short_sessions >= 2) {
      log::warn(kActorTarget, "[realtime] session lasted {}s \u2014 reconnecting in {}s (short_sessions={})", d.count(),
                next_wait.count(), short_sessions);
    }
  }
  // The connection stays open but unread during the wait, and is then dropped without a close handshake.
  auto op = session.wait(next_wait);
  co_await std::move(op);
}

}  // namespace

rt::Task<void> realtime_actor(RealtimeInputs in) {
  Session session(in);
  std::uint32_t short_sessions = 0;
  rt::StepGuard guard("realtime");
  for (;;) {
    auto trying = guard.run(attempt(in, session, short_sessions));
    const bool ended_normally = co_await std::move(trying);
    if (ended_normally) continue;
    // An attempt cut short by an exception counts as a short session and waits out its back-off.
    if (short_sessions < std::numeric_limits<std::uint32_t>::max()) ++short_sessions;
    auto op = session.wait(std::max(kRetryWait, backoff_wait(short_sessions)));
    co_await std::move(op);
  }
}

}  // namespace kelvaro::realtime
