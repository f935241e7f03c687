#pragma once
// What the files of the GTK shell share: the window record, the shell's state and a few helpers. Not for use
// outside src/platform/gtk.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/gtk/shell.hpp"
#include "platform/gtk/tray_impl.hpp"

namespace kelvaro::shell {

inline constexpr std::string_view kTarget = "kelvaro_lib::platform::shell";
inline constexpr std::string_view kOrigin = "app://localhost";
inline constexpr auto kUiWait = std::chrono::seconds(5);
// The memory limit WebKit's pressure thresholds are shares of, for each web process and the network process, in
// MiB; a process past the lower threshold frees its caches and collects its garbage.
inline constexpr guint kWebMemoryLimitMiB = 200;
// How often WebKit compares a process with those thresholds. A loaded main page already sits past the lower one, so
// every check purges and collects (some 70 ms of CPU in the web process): at WebKit's 30 s that was most of what the
// program cost while it idled, for no memory that measurement could see.
inline constexpr double kWebMemoryPollSeconds = 300.0;
// A hidden window's events that repeat (the timer's and the activity counter's every second) are held and sent
// together every five seconds: each delivery costs the web process and this one's main and receiving threads about
// 1.5 ms of CPU whatever it carries (sent every second, that was a third of what the program cost while it tracked
// with every window hidden), and a hidden page shows nothing of them in between. They are held by the thread that
// sends them, without waking the UI thread, which wakes only to send each batch. Nothing a page shows or does waits
// for them: they go first when the window is shown, before the answer to any call of its page, with any event that
// does not repeat, and at once soon after the member acted. An event name counts as repeating when it reached the
// window within kHeldRepeatUs; anything else goes at once, after what is held.
inline constexpr guint kHeldPeriodMs = 5000;
// The heap is handed back some seconds after a page loads or a window closes, and every few minutes besides.
inline constexpr guint kHeapTrimDelayS = 10;
inline constexpr guint kHeapTrimPeriodS = 300;
// WebKit lets go of the script context a page's calls are read in (a whole JavaScript machine in this process) once
// the calls have stopped for some ten seconds; a trim this long after the last call gives its heap back.
inline constexpr guint kCallsQuietTrimS = 12;
inline constexpr gint64 kHeldRepeatUs = 2 * G_USEC_PER_SEC;
inline constexpr const char* kHaltedText = "the program is stopping after a fatal error";

bool is_app_uri(const char* uri);
std::string app_url(std::string_view path);
// Always deferred to the UI thread's loop, never run in the calling thread.
void defer(std::function<void()> fn);

// The outcome of claiming the single-instance name.
enum class InstanceClaim {
  Owner,       // this process is the running instance
  HandedOver,  // another instance runs and was asked to bring its main window forward
  NoBus,       // no session bus: running without the check
};

// Without a display: when another instance runs, asks it to bring its main window forward and returns true.
bool hand_over_without_display(const std::string& app_id);

// What a window's page is to get of the program's events. Any thread that sends an event reads and changes it, under
// Shell::Impl::events_mu.
struct Outbox {
  bool shown = false;  // the GTK window is shown (mirrors its visibility, which only the UI thread may ask)
  std::set<std::string, std::less<>> listened;
  // Events held: the JSON text of a list of [name, payload] pairs, without its closing bracket; empty when none is
  // held.
  std::string held;
  // When each listened event last reached this window (monotonic clock, µs).
  std::map<std::string, gint64, std::less<>> last_event;
  // When the member last acted elsewhere: used the tray, or called the program from another window that was shown
  // (monotonic clock, µs). For kHeldRepeatUs after it nothing is held for this window: what the action causes (the
  // tick of a stopped timer, and the main page's "Timer stopped" notice) shows at once.
  gint64 acted_at = std::numeric_limits<gint64>::min() / 2;
};

struct Win {
  struct Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string nonce;
  Outbox out;  // under impl->events_mu
  Size size;
  std::optional<Size> min_size, max_size;
  bool resizable = true;
  bool minimized = false;
  bool loaded = false;
  // Set when the page says the control under the pointer lost or changed its tooltip; the view's own tooltip text
  // is then stale until the pointer moves onto something (WebKit reads a tooltip only on a pointer move).
  bool tooltip_stale = false;
};

struct Shell::Impl {
  ShellConfig cfg;
  Shell* self = nullptr;
  std::thread::id ui_thread = std::this_thread::get_id();
  GtkApplication* app = nullptr;
  bool registered = false;
  bool started = false;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;  // UI thread
  mutable std::mutex labels_mu;
  std::set<std::string, std::less<>> labels;  // mirror of `windows` for other threads
  std::atomic<bool> exit_requested{false};
  std::atomic<int> status{0};
  // Set for good when a fatal error is shown: from then on nothing of the program runs from the loop.
  std::atomic<bool> halted{false};
  std::atomic<bool> halt_refusal_logged{false};  // the first refused call is logged, not every one
  std::unique_ptr<TrayImpl> tray;
  // The windows' outboxes by label, for the threads that send events; the timeout that sends every window's held
  // events every kHeldPeriodMs while some are held (0 when none runs).
  std::mutex events_mu;
  std::map<std::string, Outbox*, std::less<>> outboxes;
  guint held_flush = 0;
  std::string sending;         // UI thread: the text of the events going to a page, kept for its buffer
  guint heap_trim = 0;         // UI thread: the one-shot trim that is due (0 when none is)
  guint heap_trim_period = 0;  // UI thread: the periodic trim
  guint calls_trim = 0;        // UI thread: the trim due once the pages' calls have stopped (0 when none is)

  // Gives the free pages of the heap back to the system kHeapTrimDelayS from now (a trim already due stays as it
  // is). UI thread.
  void trim_heap_soon();
  // Starts the periodic trim. UI thread.
  void start_heap_trims();
  // Moves the trim after the pages' calls to kCallsQuietTrimS from now. UI thread.
  void trim_heap_when_calls_stop();

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Runs `fn` on the UI thread and waits (bounded) for its result.
  template <class R>
  R call(std::function<R()> fn) {
    if (on_ui_thread()) return fn();
    if (halted.load()) return R(fail(kHaltedText));
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto done = task->get_future();
    later([task] { (*task)(); });
    if (done.wait_for(kUiWait) != std::future_status::ready) return R(fail("the UI thread did not answer in time"));
    try {
      return done.get();
    } catch (const std::future_error&) {  // dropped unrun: the shell halted meanwhile
      return R(fail(kHaltedText));
    }
  }

  // Deferred to the UI thread's loop; dropped unrun once the shell has halted.
  void later(std::function<void()> fn) {
    defer([this, fn = std::move(fn)] {
      if (!halted.load()) fn();
    });
  }

  template <class T>
  [[nodiscard]] Result<T> with_window(std::string_view label, std::function<Result<T>(Win&)> fn) {
    return call<Result<T>>([this, l = std::string(label), fn = std::move(fn)]() -> Result<T> {
      auto it = windows.find(l);
      if (it == windows.end()) return fail("window not found: " + l);
      return fn(*it->second);
    });
  }

  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  [[nodiscard]] Result<void> create_window(const WindowOptions& o);
  void apply_geometry(Win& w);
  void on_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_operation(Win& w, const std::string& op, const nlohmann::json& args, const Responder& r);
  // Under events_mu, from any thread: adds the event to what the window holds when its page listens; true when what
  // it holds is to be sent now.
  bool enqueue(Outbox& o, std::string_view event, const std::string& payload);
  // Any thread: what the window labelled `label` holds is sent, at once on the UI thread or soon from another.
  void send_soon(const std::string& label);
  // Sends what is held for the window now, before anything that must come after it (UI thread).
  void flush_held(Win& w);
  void flush_all_held();
  static gboolean on_held_period(gpointer data);
  // The member acted: in the window `in` (null for the tray). Nothing is held for a while for the other windows.
  void member_acted(const Win* in);
  void window_event(const std::string& label, WindowEventKind kind, bool* prevent);
  void request_close(const std::string& label);
  void setup_web_context();
  // Takes the single-instance name (or hands over to the instance that holds it) on the application.
  InstanceClaim claim_instance();
  void open_external(Win& w, const char* uri);
  [[nodiscard]] Result<void> start_dragging(Win& w);
};

}  // namespace kelvaro::shell
