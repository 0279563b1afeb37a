#pragma once
// The one-way channel from the launch worker to the progress window: first in, first out, unbounded,
// one sending side and one receiving side.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velkin {

namespace message {
// A stage of the work, shown as the status line.
struct Status {
  std::string text;
};
// Bytes of the package phase done so far and in total.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
// The installation is complete at this version, in this folder: the client is started from there.
struct Ready {
  std::string version;
  std::filesystem::path folder;
};
// The installation failed; the display text of its error, and where the launch's log is (empty: none).
struct Failed {
  std::string message;
  std::string log{};
};
}  // namespace message

// What the worker tells the window. The alternatives' order is their tag: Status 0, Progress 1, Ready 2, Failed 3.
using ProgressMessage = std::variant<message::Status, message::Progress, message::Ready, message::Failed>;

namespace detail {
struct ProgressChannelState;
}
class ProgressReceiver;

// The worker's side. Sending never blocks. Dropping it ends the channel: the receiver then takes whatever
// was already sent and afterwards finds the channel empty, which is not an error.
class ProgressSender {
 public:
  ProgressSender() = default;  // not connected: every send fails
  ProgressSender(ProgressSender&&) noexcept = default;
  ProgressSender& operator=(ProgressSender&&) noexcept = default;
  ProgressSender(const ProgressSender&) = delete;
  ProgressSender& operator=(const ProgressSender&) = delete;
  ~ProgressSender() = default;

  // Queues the message. False when the receiving side is gone (the window has closed); the worker may
  // ignore that and carry on.
  bool send(ProgressMessage message);

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_channel();
  explicit ProgressSender(std::shared_ptr<detail::ProgressChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ProgressChannelState> state_;
};

// The window's side. It never waits.
class ProgressReceiver {
 public:
  ProgressReceiver() = default;  // not connected: always empty
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& other) noexcept;
  ProgressReceiver(const ProgressReceiver&) = delete;
  ProgressReceiver& operator=(const ProgressReceiver&) = delete;
  ~ProgressReceiver();

  // Every message queued at this moment, oldest first; empty when nothing is queued or the sender is gone.
  // Messages sent while the caller works through these wait for the next call, so a sender that never
  // pauses cannot keep the window from painting.
  std::deque<ProgressMessage> take_pending();

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_channel();
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressChannelState> state) : state_(std::move(state)) {}
  void disconnect() noexcept;
  std::shared_ptr<detail::ProgressChannelState> state_;
};

// A new channel: its sending and its receiving side.
std::pair<ProgressSender, ProgressReceiver> make_progress_channel();

}  // namespace velkin
