#pragma once
// The one waiting mechanism under Channel, Notify and WaitSignal: a task parks on a node guarded by its
// primitive's mutex; a waker marks the node and cancels its timer; the timer's expiry is the time-out. The
// decision between "woken" and "timed out" is always taken under the primitive's mutex, so a wake-up racing a
// time-out is never lost nor counted twice. A parked task abandoned with the io_context leaves no node behind
// (primitives keep weak references). A waker may be a thread outside the runtime: it takes, wakes and lets go of a
// node under the wake gate of the node's io_context, so it never touches the node's timer, nor drops the last
// reference to it, while that io_context is torn down.
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/runtime.hpp"

namespace kelvaro::rt::detail {

struct WaitNode {
  explicit WaitNode(const Executor& ex) : timer(ex), gate(wake_gate(ex)) {}
  asio::steady_timer timer;
  std::shared_ptr<WakeGate> gate;
  bool woken = false;  // set by the waker, under the primitive's mutex
  bool ok = false;     // what the waker says: handed over (true) or closed (false)
};

// A parked node as its primitive lists it.
template <class Node>
struct Listed {
  explicit Listed(const std::shared_ptr<Node>& n) : node(n), gate(n->gate), id(n.get()) {}
  std::weak_ptr<Node> node;
  std::shared_ptr<WakeGate> gate;
  const WaitNode* id;
};

// Under the primitive's mutex: when the listed node still waits and its runtime runs, `give(node)` hands it what it
// waits for and the node is woken. False when it is gone (or its runtime stopped): then nothing was given.
template <class Node, class Give>
bool wake(const Listed<Node>& listed, bool ok, Give&& give) {
  bool woke = false;
  listed.gate->run([&] {
    auto n = listed.node.lock();
    if (!n) return;
    give(*n);
    n->woken = true;
    n->ok = ok;
    n->timer.cancel();
    woke = true;
  });
  return woke;
}

template <class Node>
bool wake(const Listed<Node>& listed, bool ok) {
  return wake(listed, ok, [](Node&) {});
}

enum class Parked { done, woken, timed_out };

// `enqueue()` runs under `mu`: it completes the operation at once (returns true) or queues the node (false).
// `remove()` runs under `mu` when the node timed out (or its task was cancelled) without being woken.
template <class Enqueue, class Remove>
Task<Parked> park(std::mutex& mu, std::shared_ptr<WaitNode> node, MonoTime deadline, Enqueue enqueue, Remove remove) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Parked)>(
      [&](auto handler) {
        std::unique_lock lock(mu);
        if (enqueue()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler, node->timer.get_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(Parked::done); });
          return;
        }
        node->timer.expires_at(deadline);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, node->timer.get_executor());
        node->timer.async_wait(asio::bind_cancellation_slot(
            slot,
            asio::bind_executor(ex, [&mu, node, &remove, h = std::move(handler)](boost::system::error_code) mutable {
              Parked r = Parked::woken;
              {
                std::lock_guard l(mu);
                if (!node->woken) {
                  remove();
                  r = Parked::timed_out;
                }
              }
              std::move(h)(r);
            })));
      },
      asio::use_awaitable);
}

// Removes `node` (and any expired entry) from a list of Listed. Under the primitive's mutex.
template <class List>
void erase_node(List& list, const WaitNode* node) {
  std::erase_if(list, [node](const auto& listed) { return listed.id == node || listed.node.expired(); });
}

}  // namespace kelvaro::rt::detail
