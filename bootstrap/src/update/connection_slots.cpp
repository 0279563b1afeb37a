/*
 * Keeps a count of free connections and a sorted set of waiting tickets behind one mutex, and
 * wakes all waiters when either changes in their favour, since only the lowest ticket may go.
 */
#include "update/connection_slots.hpp"

namespace velkin {

std::uint64_t ConnectionSlots::ticket() {
  const std::lock_guard lock(mutex_);
  return next_ticket_++;
}

bool ConnectionSlots::acquire(std::uint64_t ticket, const std::function<bool()>& abandon, std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  // Several calls may wait with one ticket, so each erases by iterator only its own place.
  const auto place = waiting_.insert(ticket);
  for (;;) {
    const bool first = place == waiting_.begin();
    if (free_ > 0 && first) {
      --free_;
      waiting_.erase(place);
      changed_.notify_all();  // the next in line may take another free connection
      return true;
    }
    if (abandon()) {
      waiting_.erase(place);
      changed_.notify_all();
      return false;
    }
    changed_.wait_for(lock, poll);
  }
}

bool ConnectionSlots::take_opening() {
  const std::lock_guard lock(mutex_);
  if (opening_ <= 0) return false;
  --opening_;
  return true;
}

void ConnectionSlots::release() {
  const std::lock_guard lock(mutex_);
  ++free_;
  changed_.notify_all();
}

// The ending connection is counted in given_up_ while its place is already free, so its holder
// calls `ended` afterwards, not `release`.
bool ConnectionSlots::give_up_early(int most) {
  const std::lock_guard lock(mutex_);
  if (given_up_ >= most) return false;
  ++given_up_;
  ++free_;
  changed_.notify_all();
  return true;
}

void ConnectionSlots::ended() {
  const std::lock_guard lock(mutex_);
  --given_up_;
}

std::size_t ConnectionSlots::waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace velkin
