#include "update/durable_markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"

namespace velkin {

DurableMarkers::DurableMarkers(const std::filesystem::path& version_folder)
    : folder_(::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), thread_([this] { run(); }) {}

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
  for (const auto& [marker, text] : waiting) (void)write_file(marker, text);
}

void DurableMarkers::written(std::filesystem::path marker, std::string text) {
  const std::lock_guard lock(mutex_);
  waiting_.emplace_back(std::move(marker), std::move(text));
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
  // Only a help for later launches; an unwritable marker costs a download then, nothing now.
  for (const auto& [marker, text] : waiting) (void)write_file(marker, text);
}

void DurableMarkers::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
      if (ending_) return;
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
    for (const auto& [marker, text] : flushing_) (void)write_file(marker, text);
    flushing_.clear();
  }
}

}  // namespace velkin
