#include "update/durable_markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"

namespace velkin {

DurableMarkers::DurableMarkers(const std::filesystem::path& version_folder, std::chrono::milliseconds settle)
    : folder_(::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      settle_(settle),
      thread_([this] { run(); }) {}

DurableMarkers::~DurableMarkers() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  thread_.join();
  Markers waiting;
  waiting.swap(flushing_);
  waiting.insert(waiting.end(), waiting_.begin(), waiting_.end());
  // An install that fails keeps what it finished for the next launch: one more flush, then the markers.
  if (waiting.empty() || !folder_ || ::syncfs(folder_.get()) != 0) return;
  write_markers(waiting);
}

void DurableMarkers::written(std::filesystem::path marker, std::string text) {
  const std::lock_guard lock(mutex_);
  waiting_.push_back({std::move(marker), std::move(text), std::chrono::steady_clock::now()});
  changed_.notify_all();
}

void DurableMarkers::finish() {
  Markers waiting;
  {
    const std::lock_guard lock(mutex_);
    waiting.swap(flushing_);
    waiting.insert(waiting.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    ending_ = true;
    changed_.notify_all();
  }
  write_markers(waiting);
}

// Only a help for later launches; an unwritable marker costs a download then, nothing now.
void DurableMarkers::write_markers(const Markers& markers) {
  for (const Marker& marker : markers) (void)write_file(marker.path, marker.text);
}

void DurableMarkers::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (ending_) return;
        if (waiting_.empty()) {
          changed_.wait(lock);
          continue;
        }
        const auto due = waiting_.front().written + settle_;
        if (std::chrono::steady_clock::now() >= due) break;
        changed_.wait_until(lock, due);
      }
      flushing_.swap(waiting_);
    }
    // One flush of the file system puts every package finished so far on the disk, however many files
    // each has. Without it no marker is written here: finish() or the end writes them.
    const bool flushed = folder_ && ::syncfs(folder_.get()) == 0;
    const std::lock_guard lock(mutex_);
    if (ending_) return;
    if (!flushed) {
      waiting_.insert(waiting_.begin(), flushing_.begin(), flushing_.end());
      flushing_.clear();
      return;
    }
    write_markers(flushing_);
    flushing_.clear();
  }
}

}  // namespace velkin
