/*
 * Checks with real threads that waiting calls are served by ticket and that an abandoned wait
 * takes no connection.
 */
#include "update/connection_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velkin {
namespace {

using namespace std::chrono_literals;

// Stops after 5000 sleeps of 1 ms, so a thread that never lines up fails the check instead of
// keeping the loop going.
void wait_for_waiting(ConnectionSlots& slots, std::size_t count) {
  for (int i = 0; i < 5000 && slots.waiting() < count; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(slots.waiting(), count);
}

// Whoever came in line first gets a freed connection, whatever order they began waiting in.
TEST(ConnectionSlots, AFreedConnectionGoesToTheEarliestTicket) {
  ConnectionSlots slots(1);
  const auto first = slots.ticket();
  const auto second = slots.ticket();
  const auto third = slots.ticket();
  ASSERT_TRUE(slots.acquire(first, [] { return false; }));

  std::mutex mutex;
  std::vector<std::uint64_t> served;
  const auto wait_and_record = [&](std::uint64_t ticket) {
    ASSERT_TRUE(slots.acquire(ticket, [] { return false; }));
    {
      const std::lock_guard lock(mutex);
      served.push_back(ticket);
    }
    slots.release();
  };
  // The later ticket lines up first, so serving by arrival would record third before second.
  std::thread late(wait_and_record, third);
  wait_for_waiting(slots, 1);
  std::thread early(wait_and_record, second);
  wait_for_waiting(slots, 2);
  // Sets off the chain: the early thread takes this connection, records itself, and its own
  // release lets the late one through.
  slots.release();
  late.join();
  early.join();
  EXPECT_EQ(served, (std::vector{second, third}));
}

TEST(ConnectionSlots, NoMoreThanTheCountAreHeldAndAnAbandonedWaitHoldsNone) {
  ConnectionSlots slots(2);
  const auto ticket = slots.ticket();
  ASSERT_TRUE(slots.acquire(ticket, [] { return false; }));
  // One ticket may acquire more than once, and each call takes a connection of its own.
  ASSERT_TRUE(slots.acquire(ticket, [] { return false; }));

  std::atomic<bool> give_up = false;
  std::atomic<bool> got = true;
  std::thread waiter([&] { got = slots.acquire(slots.ticket(), [&] { return give_up.load(); }, 5ms); });
  wait_for_waiting(slots, 1);
  give_up = true;
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(slots.waiting(), 0u);

  // Both held still, and one released frees exactly one.
  slots.release();
  EXPECT_TRUE(slots.acquire(slots.ticket(), [] { return false; }));
  // A free connection is taken before `abandon` is asked, so false here proves that none was left.
  EXPECT_FALSE(slots.acquire(slots.ticket(), [] { return true; }));
}

}  // namespace
}  // namespace velkin
