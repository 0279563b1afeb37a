/*
 * Implements the channel as one mutex-guarded queue that both ends share through a shared_ptr. The
 * sender appends while the receiver is alive, and the receiver takes the whole queue at once.
 * Closing the receiver clears the flag under the same lock, so no message can slip in afterwards.
 */
#include "window/progress_channel.hpp"

#include <mutex>

namespace velkin {
namespace detail {

struct ProgressChannelState {
  std::mutex mutex;
  std::deque<ProgressMessage> queue;
  bool receiver_alive = true;
};

}  // namespace detail

bool ProgressSender::send(ProgressMessage message) {
  if (!state_) return false;
  const std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(message));
  return true;
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
  if (this != &other) {
    // Marks the old channel closed before letting go of it; otherwise its sender would keep
    // filling a queue nobody reads.
    disconnect();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProgressReceiver::~ProgressReceiver() { disconnect(); }

void ProgressReceiver::disconnect() noexcept {
  if (!state_) return;
  // Outlives the lock's scope, so the discarded messages are destroyed after the mutex is
  // released.
  std::deque<ProgressMessage> dropped;
  {
    const std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

std::deque<ProgressMessage> ProgressReceiver::take_pending() {
  std::deque<ProgressMessage> taken;
  if (!state_) return taken;
  const std::lock_guard lock(state_->mutex);
  taken.swap(state_->queue);
  return taken;
}

std::pair<ProgressSender, ProgressReceiver> make_progress_channel() {
  auto state = std::make_shared<detail::ProgressChannelState>();
  return {ProgressSender(state), ProgressReceiver(state)};
}

}  // namespace velkin
