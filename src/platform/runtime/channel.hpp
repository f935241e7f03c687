#pragma once
// A bounded multi-producer, multi-consumer channel for the actors' command queues.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"

namespace kelvaro::rt {

// Holds at most `capacity` values (at least 1). Senders wait while it is full; `send_for` gives up after its
// time-out and then has queued nothing. After close() sends fail; receivers still take what is buffered, then get an
// empty value. Any thread and any number of tasks may send and receive. The channel must outlive the tasks that
// wait on it. A receive whose task is cancelled (the losing side of `receive() || ...`) never swallows a value; a
// send whose task is cancelled may or may not have delivered its value.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when full or closed (the value is then dropped).
  bool try_send(T value) {
    std::lock_guard lock(mu_);
    return offer_locked(value);
  }

  // Waits while full; false when the channel is (or gets) closed.
  Task<bool> send(T value) { return send_until(std::move(value), MonoTime::max()); }

  // Like send, but gives up after `timeout`: false then, and the value was not queued.
  Task<bool> send_for(T value, Duration timeout) {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // The next value; empty once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    {
      std::lock_guard lock(mu_);
      if (auto v = take_locked()) co_return v;
      if (closed_) co_return std::nullopt;
    }
    auto node = std::make_shared<RecvNode>(co_await asio::this_coro::executor);
    std::optional<T> got;
    const auto r = co_await detail::park(
        mu_, node, MonoTime::max(),
        [&] {
          got = take_locked();
          if (got || closed_) return true;
          receivers_.emplace_back(node);
          return false;
        },
        [&] { detail::erase_node(receivers_, node.get()); });
    if (r == detail::Parked::woken) got = std::move(node->value);
    // A receive cancelled by its task (say, the losing side of `receive() || tick()`) that was handed a value at
    // the same moment gives it back, so no value is lost.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (got && cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mu_);
      give_back_locked(std::move(*got));
      co_return std::nullopt;
    }
    co_return got;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Fails pending and later sends (their values are dropped) and wakes waiting receivers empty-handed; buffered
  // values stay receivable.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& s : senders_) detail::wake(s, false);
    for (const auto& r : receivers_) detail::wake(r, false);
    senders_.clear();
    receivers_.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }

 private:
  struct SendNode : detail::WaitNode {
    using WaitNode::WaitNode;
    std::optional<T> value;
  };
  struct RecvNode : detail::WaitNode {
    using WaitNode::WaitNode;
    std::optional<T> value;
  };

  // Hands `value` to the longest-waiting receiver still alive; false when none waits.
  bool hand_to_receiver_locked(T& value) {
    while (!receivers_.empty()) {
      const auto r = std::move(receivers_.front());
      receivers_.pop_front();
      if (detail::wake(r, true, [&](RecvNode& node) { node.value = std::move(value); })) return true;
    }
    return false;
  }

  // Hands `value` to a waiting receiver or buffers it; false when closed or full.
  bool offer_locked(T& value) {
    if (closed_) return false;
    if (hand_to_receiver_locked(value)) return true;
    if (buffer_.size() >= capacity_) return false;
    buffer_.push_back(std::move(value));
    return true;
  }

  // Puts a value back in front (a waiting receiver gets it first); may exceed the capacity by one.
  void give_back_locked(T value) {
    if (!hand_to_receiver_locked(value)) buffer_.push_front(std::move(value));
  }

  // The oldest buffered value; a waiting sender's value takes the freed place.
  std::optional<T> take_locked() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> out(std::move(buffer_.front()));
    buffer_.pop_front();
    while (!senders_.empty()) {
      const auto s = std::move(senders_.front());
      senders_.pop_front();
      if (detail::wake(s, true, [&](SendNode& node) { buffer_.push_back(std::move(*node.value)); })) break;
    }
    return out;
  }

  Task<bool> send_until(T value, MonoTime deadline) {
    auto node = std::make_shared<SendNode>(co_await asio::this_coro::executor);
    bool sent = false;
    const auto r = co_await detail::park(
        mu_, node, deadline,
        [&] {
          if (closed_) return true;
          if (offer_locked(value)) {
            sent = true;
            return true;
          }
          node->value = std::move(value);
          senders_.emplace_back(node);
          return false;
        },
        [&] { detail::erase_node(senders_, node.get()); });
    if (r == detail::Parked::woken) sent = node->ok;
    co_return sent;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<detail::Listed<SendNode>> senders_;
  std::deque<detail::Listed<RecvNode>> receivers_;
};

}  // namespace kelvaro::rt
