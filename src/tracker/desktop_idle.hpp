#pragma once
// The desktop's own idle time, a second source of activity in a Wayland session, where X11 sees only the input that
// goes to X11 windows. The compositor sees all of it: GNOME's idle monitor, the freedesktop screen saver (KDE) and
// the idle protocols of wlroots compositors tell how long ago the member last used the keyboard or the pointer. The
// "desktop-idle" thread asks once a second and raises `any_input` and `last_activity_secs` for a second in which
// the desktop saw input; the keyboard/mouse split stays with the X11 listener.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "tracker/models.hpp"

namespace kelvaro::tracker {

// One of the desktop's idle sources, opened. Not thread-safe: the thread that opened it uses it.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  // How long ago the desktop last saw input; an error once the source is lost (the service gone, the connection
  // closed). Never blocks for longer than about a second.
  [[nodiscard]] virtual Result<std::chrono::milliseconds> idle_for() = 0;
  // The name of the interface, for the log.
  virtual std::string name() const = 0;
};

// How long a Wayland idle notification waits: the compositor says "idle" this long after the last input and
// "resumed" at the next.
inline constexpr std::chrono::milliseconds kWaylandIdleStep{1000};

// The sources, each opened and asked once; an error names why the desktop does not offer it.
[[nodiscard]] Result<std::unique_ptr<IdleClock>> open_wayland_idle();      // ext-idle-notify-v1, then org_kde_kwin_idle
[[nodiscard]] Result<std::unique_ptr<IdleClock>> open_mutter_idle();       // org.gnome.Mutter.IdleMonitor
[[nodiscard]] Result<std::unique_ptr<IdleClock>> open_screensaver_idle();  // org.freedesktop.ScreenSaver

// The first source of this desktop that answers, in the order above (the Wayland protocols only with
// WAYLAND_DISPLAY set); otherwise an error that names every source tried and why it failed.
[[nodiscard]] Result<std::unique_ptr<IdleClock>> open_desktop_idle();

// One answer of the source: `idle` ago was the last input, and `span` has passed since the previous answer. Input
// within the span counts: `any_input` goes up and `last_activity_secs` moves to the second of that input (never
// back). True when it counted.
bool note_idle_time(const models::ActivityState& state, UtcTime now, std::chrono::milliseconds idle,
                    std::chrono::milliseconds span);

struct DesktopIdleEnv {
  std::function<Result<std::unique_ptr<IdleClock>>()> open = open_desktop_idle;
  // "desktop-idle-missing" at every failed open, "desktop-idle-available" once one opens (all windows, payload
  // null). May be null.
  EventSinkPtr events;
  std::shared_ptr<Clock> clock;                    // SystemClock when null
  std::chrono::milliseconds interval{1000};        // between two answers
  std::chrono::milliseconds reopen_delay{30'000};  // after a failed open or a lost source
};

// The ask-and-note loop on the calling thread. Asks only while the input is wanted (`input_wanted`). The failure
// to open is logged once until a source opens; a lost source once each time. Returns only when `stop` is requested.
void run_desktop_idle(DesktopIdleEnv env, models::ActivityState state, std::stop_token stop);

// Starts the "desktop-idle" thread running the loop with the default environment for the process's life (the thread
// is detached). A thread that cannot be started is logged, and activity then comes from X11 alone.
void spawn_desktop_idle(EventSinkPtr events, models::ActivityState state);

}  // namespace kelvaro::tracker
