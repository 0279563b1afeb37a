#pragma once
// Package markers that are written only once their package's files have reached the disk, so that a marker
// found after a power loss names files that are really there. Flushing is slow next to unpacking on a fast
// link, so it runs on a thread of its own and one flush covers every package finished meanwhile.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace velkin {

class DurableMarkers {
 public:
  // Markers for packages unpacked below `version_folder`, which must be on the file system they flush.
  explicit DurableMarkers(const std::filesystem::path& version_folder);
  // An install that ends early (it failed) waits for one more flush and writes the markers still waiting,
  // so that the next launch does not unpack those packages again.
  ~DurableMarkers();
  DurableMarkers(const DurableMarkers&) = delete;
  DurableMarkers& operator=(const DurableMarkers&) = delete;

  // A package's files are all written: `text` goes to `marker` once they are on the disk.
  void written(std::filesystem::path marker, std::string text);

  // Writes every marker still waiting at once. The version is about to be complete, and from then on its
  // completion mark, not its markers, says what it holds.
  void finish();

 private:
  using Markers = std::vector<std::pair<std::filesystem::path, std::string>>;
  void run();

  UniqueFd folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Markers waiting_;
  Markers flushing_;  // waiting for the flush under way
  bool ending_ = false;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace velkin
