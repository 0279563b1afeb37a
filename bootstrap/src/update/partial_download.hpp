#pragma once
// A package archive being fetched, kept in the install root while its bytes arrive, so that a launch that
// is cut off (closed, killed, the power gone) continues where it stopped instead of starting again.
//
//   ROOT/Downloads/<digest>.part   the archive's size; fetched bytes at their offsets, the rest unwritten
//   ROOT/Downloads/<digest>.have   "velkin partial <size>", then one line "<begin> <end>" per range held,
//                                  in order, apart from each other; rewritten whole (new file, rename)
//
// Both are outside input on the next launch: anything that is not exactly what we write, a link, a FIFO,
// a file linked elsewhere or of the wrong size, is deleted and the archive fetched from nothing. The bytes
// are never trusted either: whatever is built from them is checked against the manifest's digest first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/byte_range.hpp"
#include "base/bytes.hpp"
#include "base/mapped_file.hpp"
#include "base/unique_fd.hpp"

namespace velkin {

// The ranges a record lists, or nothing when the text is not a record of an archive of `size` bytes. Pure.
std::optional<std::vector<ByteRange>> parse_partial_record(std::string_view text, std::uint64_t size);
std::string render_partial_record(std::span<const ByteRange> held, std::uint64_t size);

inline constexpr std::uint64_t partial_record_interval = 4 * 1024 * 1024;

class PartialDownload {
 public:
  // The partial of the archive with `digest` (the manifest's 64 digits) and `size` in `folder` (made when
  // missing; a link in its place is replaced), or a new, empty one.
  static std::expected<std::unique_ptr<PartialDownload>, std::error_code> open(const std::filesystem::path& folder,
                                                                             std::string_view digest, std::uint64_t size);

  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  std::uint64_t size() const noexcept { return size_; }
  std::vector<ByteRange> held() const;
  std::uint64_t held_bytes() const;
  bool holds(ByteRange range) const;

  // Writes bytes that arrived at `offset` and records them as held; safe from several threads at once. The
  // record on disk follows every `partial_record_interval` bytes kept and every second, at once when the
  // archive is complete, and when the object goes: a launch killed meanwhile fetches those bytes again.
  // Rewriting it for every piece cost a cold install on loopback a third of its time (a rename over the
  // old record makes the file system start writing the new one out).
  std::expected<void, std::error_code> keep(std::uint64_t offset, ByteView bytes);
  // Reads bytes the partial holds.
  std::expected<void, std::error_code> read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The whole file mapped; what is not held reads as zeros.
  std::expected<MappedFile, std::error_code> map() const;

  // Waits until `range` is held: true, or false once `abandon` says so (asked at least every 50 ms).
  bool wait_for(ByteRange range, const std::function<bool()>& abandon) const;

  // Deletes both files; the object keeps nothing afterwards.
  void discard();

 private:
  PartialDownload(UniqueFd folder, std::string digest, std::uint64_t size, UniqueFd data, std::vector<ByteRange> held)
      : folder_(std::move(folder)), digest_(std::move(digest)), size_(size), data_(std::move(data)), held_(std::move(held)) {}
  std::expected<void, std::error_code> write_record();  // with the mutex held

  UniqueFd folder_;
  std::string digest_;
  std::uint64_t size_;
  UniqueFd data_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ByteRange> held_;
  std::uint64_t unrecorded_ = 0;  // bytes kept since the record was last written
  std::chrono::steady_clock::time_point recorded_at_ = std::chrono::steady_clock::now();
};

// Deletes everything in the partial downloads folder `folder` but the partials of these digests.
void remove_other_partials(const std::filesystem::path& folder, std::span<const std::string> kept_digests);

}  // namespace velkin
