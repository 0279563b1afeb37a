#pragma once
// Package markers that are written only once their package's files have reached the disk, so that a marker
// found after a power loss names files that are really there. Flushing is slow next to unpacking on a fast
// link, so it runs on a thread of its own, one flush covers every package finished meanwhile, and it waits
// until a package has been done for a while: an install that ends sooner (on a fast link) finishes without
// holding up its own writes by flushing them, and writes its markers as it completes.

#include <chrono>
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
  explicit DurableMarkers(const std::filesystem::path& version_folder,
                          std::chrono::milliseconds settle = std::chrono::milliseconds(2'000));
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
  struct Marker {
    std::filesystem::path path;
    std::string text;
    std::chrono::steady_clock::time_point written;  // when its package's files were all written
  };
  using Markers = std::vector<Marker>;
  void run();
  static void write_markers(const Markers& markers);

  UniqueFd folder_;
  std::chrono::milliseconds settle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Markers waiting_;
  Markers flushing_;  // waiting for the flush under way
  bool ending_ = false;
  std::thread thread_;  // last: started once the rest is there
};

}  // namespace velkin
