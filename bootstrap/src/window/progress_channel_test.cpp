/*
 * Exercises the channel from both ends: delivery order, what happens when either end goes away,
 * and a handover between two threads. Ends are dropped by moving them into a local whose scope
 * closes at once. The first three tests run on one thread, so their results don't depend on
 * timing.
 */
#include "window/progress_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velkin {
namespace {

// Reduces messages to their variant indexes, so that kind and order can be compared in one step.
std::vector<std::size_t> tags(const std::deque<ProgressMessage>& messages) {
  std::vector<std::size_t> result;
  for (const auto& m : messages) result.push_back(m.index());
  return result;
}

TEST(ProgressChannel, DeliversEveryMessageOnceInOrder) {
  auto [sender, receiver] = make_progress_channel();
  EXPECT_TRUE(receiver.take_pending().empty());
  EXPECT_TRUE(sender.send(message::Status{"connecting"}));
  EXPECT_TRUE(sender.send(message::Progress{1, 2}));
  EXPECT_TRUE(sender.send(message::Ready{"version-1"}));
  EXPECT_TRUE(sender.send(message::Failed{"could not fetch x"}));

  const auto taken = receiver.take_pending();
  EXPECT_EQ(tags(taken), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::get<message::Status>(taken[0]).text, "connecting");
  EXPECT_EQ(std::get<message::Failed>(taken[3]).message, "could not fetch x");
  EXPECT_TRUE(receiver.take_pending().empty());
}

TEST(ProgressChannel, DroppedSenderLeavesWhatItSentThenStaysEmpty) {
  auto [sender, receiver] = make_progress_channel();
  // The next block destroys the sender, but the queue survives because the receiver still shares
  // the state.
  sender.send(message::Ready{"version-2"});
  { ProgressSender gone = std::move(sender); }
  EXPECT_EQ(tags(receiver.take_pending()), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(receiver.take_pending().empty());
  EXPECT_TRUE(receiver.take_pending().empty());
}

TEST(ProgressChannel, SendingAfterTheReceiverIsGoneFails) {
  auto [sender, receiver] = make_progress_channel();
  EXPECT_TRUE(sender.send(message::Status{"before"}));
  { ProgressReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(message::Status{"after"}));

  // A receiver replaced by another one lets go of its first channel as well.
  auto [first_sender, first_receiver] = make_progress_channel();
  auto [second_sender, second_receiver] = make_progress_channel();
  // The assignment closes the first channel and then adopts the second, so first_receiver now
  // reads what second_sender sends.
  first_receiver = std::move(second_receiver);
  EXPECT_FALSE(first_sender.send(message::Status{"lost"}));
  EXPECT_TRUE(second_sender.send(message::Status{"kept"}));
  EXPECT_EQ(first_receiver.take_pending().size(), 1u);
}

TEST(ProgressChannel, SenderOnAnotherThreadLosesNothing) {
  auto [sender, receiver] = make_progress_channel();
  constexpr std::uint64_t count = 20000;
  // The sender can't be copied, so it is moved into the closure; mutable is needed because send is
  // not const.
  std::thread worker([s = std::move(sender)]() mutable {
    for (std::uint64_t i = 1; i <= count; ++i) s.send(message::Progress{i, count});
  });
  std::uint64_t expected = 1;
  // Mismatches are only recorded here and reported after the join, so the test never returns while
  // the thread is still joinable.
  bool in_order = true;
  // Polls without waiting and counts what arrives; the loop ends when expected reaches 20001,
  // after the last message.
  while (expected <= count) {
    for (const auto& m : receiver.take_pending()) {
      in_order = in_order && std::get<message::Progress>(m).done == expected;
      ++expected;
    }
  }
  worker.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(receiver.take_pending().empty());
}

}  // namespace
}  // namespace velkin
