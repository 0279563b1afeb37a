#pragma once
// A bound on the connections that several downloads keep open at once, handed out earliest download
// first: the package that the installer needs next gets the link, and later ones fill what it leaves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace velkin {

class ConnectionSlots {
 public:
  // `opening`: connections beyond the count that the first downloads of a long link may open once each
  // (take_opening), while slow start holds back the ones within it.
  explicit ConnectionSlots(int count, int opening = 0) : free_(count), opening_(opening) {}

  // One of the opening connections, or false once they are spent; never given back.
  bool take_opening();

  // A download's place in line: one taken earlier goes first.
  std::uint64_t ticket();

  // Waits for a free connection; false (holding none) once `abandon` says so, which is asked at least
  // every `poll`.
  bool acquire(std::uint64_t ticket, const std::function<bool()>& abandon,
               std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  void release();
  // Gives up the place of a connection that is about to end, so that the next one opens while it does:
  // false when `most` such connections still run already. `ended` when it has.
  bool give_up_early(int most);
  void ended();

  // Calls waiting in `acquire` now.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int free_;
  int opening_;
  int given_up_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::multiset<std::uint64_t> waiting_;
};

}  // namespace velkin
