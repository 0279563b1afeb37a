#include "update/durable_markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"

namespace velkin {

DurableMarkers::DurableMarkers(const std::filesystem::path& version_folder, std::chrono::milliseconds settle)
    : folder_(::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      settle_(settle),
      thread_([this] { run(); }) {}

// An install that fails keeps what it finished for the next launch: one more flush, then the markers.
DurableMarkers::~DurableMarkers() {
  stop();
  write_after_flush();
}

void DurableMarkers::written(std::filesystem::path marker, std::string text, std::function<void()> then) {
  const std::lock_guard lock(mutex_);
  waiting_.push_back({std::move(marker), std::move(text), std::move(then), std::chrono::steady_clock::now()});
  changed_.notify_all();
}

void DurableMarkers::completed() {
  stop();
  write(take_left());
}

void DurableMarkers::hold() {
  const std::lock_guard lock(mutex_);
  held_ = true;
  changed_.notify_all();
}

void DurableMarkers::stop() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

DurableMarkers::Markers DurableMarkers::take_left() {
  Markers left;
  left.swap(flushing_);
  left.insert(left.end(), waiting_.begin(), waiting_.end());
  waiting_.clear();
  return left;
}

void DurableMarkers::write_after_flush() {
  const Markers left = take_left();
  // Files written after the last flush began may not be on the disk yet; without a flush no marker goes.
  if (left.empty() || !folder_ || ::syncfs(folder_.get()) != 0) return;
  write(left);
}

void DurableMarkers::write(const Markers& markers) {
  // Into the folder the packages were unpacked in, as it was opened, never by its path: should the install
  // root vanish and a folder of that name be made again, a marker would otherwise name files that are
  // not there. Only a help for later launches; an unwritable marker costs a download then, nothing now.
  if (!folder_) return;
  for (const auto& marker : markers) {
    const std::string name = marker.path.filename().string();
    UniqueFd fd(::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd || !write_all(fd.get(), as_bytes(marker.text)) || !fd.close()) continue;
    if (marker.then) marker.then();
  }
}

void DurableMarkers::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (ending_) return;
        if (waiting_.empty() || held_) {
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
    // each has. Without it no marker is written here: completed() or the end writes them.
    const bool flushed = folder_ && ::syncfs(folder_.get()) == 0;
    Markers flushed_markers;
    {
      const std::lock_guard lock(mutex_);
      if (ending_ || !flushed) {
        waiting_.insert(waiting_.begin(), flushing_.begin(), flushing_.end());
        flushing_.clear();
        return;
      }
      flushed_markers.swap(flushing_);
    }
    write(flushed_markers);
  }
}

}  // namespace velkin
