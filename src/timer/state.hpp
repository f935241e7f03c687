#pragma once
// The timer's command queue and its registered shared state. Created once by set-up; every holder keeps handles.
#include <atomic>
#include <memory>

#include "models/shared_cells.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "timer/models.hpp"

namespace kelvaro::timer {

inline constexpr std::size_t kTimerQueueCapacity = 8;

using StopDoneSignal = std::shared_ptr<rt::WaitSignal>;  // fired after each Stop command carried out
using AppUsageFlushRequest = std::shared_ptr<rt::Notify>;
using AppUsageFlushDone = std::shared_ptr<rt::WaitSignal>;

namespace detail {
// The queue itself and the actor's doorbell: a sender rings it after queueing, the interval rings it at each tick.
struct QueueCore {
  QueueCore() : channel(kTimerQueueCapacity) {}
  rt::Channel<TimerCommand> channel;
  rt::Notify doorbell;
  std::atomic<bool> tick_due{false};
  std::atomic<bool> restart_interval{false};
};
// Shared by all sending ends; when the last one goes, the queue closes and the actor ends.
struct SenderCount {
  explicit SenderCount(std::shared_ptr<QueueCore> c) : core(std::move(c)) {}
  ~SenderCount() {
    core->channel.close();
    core->doorbell.notify_one();
  }
  std::shared_ptr<QueueCore> core;
};
}  // namespace detail

// A sending end of TimerCommandQueue (copyable; copies are further senders). Any task may send.
class TimerCommandSender {
 public:
  explicit TimerCommandSender(std::shared_ptr<detail::SenderCount> count) : count_(std::move(count)) {}
  // Waits while the queue is full; false only when the actor is gone.
  rt::Task<bool> send(TimerCommand cmd) const;
  enum class Outcome { Queued, TimedOut, Closed };
  // Gives up after `limit` (steady clock); nothing stays queued then.
  rt::Task<Outcome> send_for(TimerCommand cmd, rt::Duration limit) const;
  // Without waiting: false when full or closed.
  bool try_send(TimerCommand cmd) const;

 private:
  std::shared_ptr<detail::SenderCount> count_;
};

// The receiving end, held by the actor's loop only.
class TimerCommandReceiver {
 public:
  explicit TimerCommandReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
  detail::QueueCore& core() const { return *core_; }
  const std::shared_ptr<detail::QueueCore>& shared_core() const { return core_; }

 private:
  std::shared_ptr<detail::QueueCore> core_;
};

// TimerCommandQueue: capacity 8, many senders, one receiver. Destroy channels before their Runtime.
struct TimerCommandQueue {
  TimerCommandSender sender;
  TimerCommandReceiver receiver;
};
TimerCommandQueue make_timer_command_queue();

// The timer's shared cells and signals, each created once by set-up. The actors are given them at spawn time; the
// commands, the tray and the window handlers reach them inside TimerState. Copies share every cell.
struct TimerCells {
  TrackingFlag tracking;
  CurrentProjectCell current_project;
  StopDoneSignal stop_done = std::make_shared<rt::WaitSignal>();
  ExplicitStopFlag explicit_stop;
  SyncWakeSignal sync_wake = std::make_shared<rt::Notify>();
  IdleWindowCounters idle_windows;
  OnBreakFlag on_break;
};

// The registered shared state of the timer: the sending end of its queue and its cells.
struct TimerState : TimerCells {
  explicit TimerState(TimerCommandSender tx, TimerCells cells = {})
      : TimerCells(std::move(cells)), command_tx(std::move(tx)) {}
  TimerCommandSender command_tx;
};

}  // namespace kelvaro::timer
