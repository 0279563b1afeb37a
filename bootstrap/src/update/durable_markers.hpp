#pragma once
// Package markers that are written only once their package's files have reached the disk, so that a marker
// found after a power loss names files that are really there. Flushing is slow next to unpacking on a fast
// link, so it runs on a thread of its own, one flush covers every package finished meanwhile, and it waits
// until a package has been done for a while: an install that ends sooner (on a fast link) does not flush
// at all, and writes its markers after its completion mark. No marker is ever written before a flush that
// began after its package's files were written, unless the completion mark is written before it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace velkin {

class DurableMarkers {
 public:
  // Markers (files directly in `version_folder`) for packages unpacked below it.
  explicit DurableMarkers(const std::filesystem::path& version_folder,
                          std::chrono::milliseconds settle = std::chrono::milliseconds(2'000));
  // An install that ends early (it failed) waits for one more flush and writes the markers still waiting,
  // so that the next launch does not unpack those packages again.
  ~DurableMarkers();
  DurableMarkers(const DurableMarkers&) = delete;
  DurableMarkers& operator=(const DurableMarkers&) = delete;

  // A package's files are all written: `text` goes to `marker` once they are on the disk, and then `then`
  // runs (on another thread), unless the marker could not be written.
  void written(std::filesystem::path marker, std::string text, std::function<void()> then = {});

  // The version's completion mark is written: the markers still waiting are written now, without a flush.
  // From now on the completion mark says what the version holds, and no launch reads a marker alone. A
  // journaling file system keeps the order of the two, so no power loss leaves such a marker behind
  // without the mark; and a fast install does not wait for the whole of its writes to reach the disk.
  void completed();

  // Every package has arrived and the version is about to be complete: no further flush begins (the
  // markers still waiting go with completed(), or after a flush if the install fails), so that the end
  // of the install does not wait for one.
  void hold();

 private:
  struct Marker {
    std::filesystem::path path;
    std::string text;
    std::function<void()> then;
    std::chrono::steady_clock::time_point written;  // when its package's files were all written
  };
  using Markers = std::vector<Marker>;
  void run();
  void stop();                 // ends the thread, after the flush under way
  Markers take_left();         // once the thread has ended: every marker not written yet
  void write_after_flush();    // once the thread has ended: one more flush, then every marker left
  void write(const Markers& markers);

  UniqueFd folder_;
  std::chrono::milliseconds settle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Markers waiting_;
  Markers flushing_;  // waiting for the flush under way
  bool ending_ = false;
  bool held_ = false;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace velkin
