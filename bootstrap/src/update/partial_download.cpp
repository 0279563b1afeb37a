/*
 * Keeps an archive's bytes on disk as they arrive, in a data file of the archive's full size
 * beside a small text record of the ranges filled so far. Opening takes both files over only when
 * they pass the checks here, and otherwise starts an empty data file. From then on `keep` writes
 * bytes, merges their range into the list under the mutex, wakes waiters and from time to time
 * replaces the record. The range list alone tells fetched bytes from the zeros of a gap.
 */
#include "update/partial_download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/confined_folder.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

constexpr std::string_view record_heading = "velkin partial";
// A record of a 512 MiB archive held in ranges no smaller than a kilobyte stays far below this.
constexpr off_t record_limit = 1 << 20;

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Leading zeros would make two texts for one number; we never write them.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned value from_chars takes no sign and no leading space, and `end` must reach the
  // end of the text, so "-1" and "10 " both give nothing, as does a number beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next line without its line feed; nothing when no line feed ends it.
std::optional<std::string_view> next_line(std::string_view& text) {
  const auto feed = text.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, feed);
  text.remove_prefix(feed + 1);
  return line;
}

// The result is dropped because the name often does not exist. A data or ".new" file that could
// not be removed makes the O_EXCL open after it fail.
void remove_at(int folder, const std::string& name) { (void)::unlinkat(folder, name.c_str(), 0); }

// A file of ours in the folder: opened without following a link or waiting on a FIFO, and only when it is
// a regular file with no other name.
UniqueFd open_own_file(int folder, const std::string& name, int flags) {
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat info {};
  // Checked on the open descriptor, not on the name, so the file examined is the one then used.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return UniqueFd();
  return fd;
}

std::optional<std::string> read_small_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size > record_limit) return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after its size was read: give nothing rather than text padded
    // with null bytes.
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return text;
}

// The ranges an existing partial holds, or nothing when its files are not both ours and consistent.
std::optional<std::vector<ByteRange>> read_existing(int folder, const std::string& digest, std::uint64_t size,
                                                    const UniqueFd& data) {
  if (!data) return std::nullopt;
  struct stat info {};
  // The file gets its full size when it is created, so the size says whether it fits this archive,
  // not how much has arrived.
  if (::fstat(data.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size) return std::nullopt;
  const UniqueFd record = open_own_file(folder, partial_record_name(digest), O_RDONLY);
  if (!record) return std::nullopt;
  const auto text = read_small_file(record.get());
  if (!text) return std::nullopt;
  return parse_partial_record(*text, size);
}

}  // namespace

std::optional<std::vector<ByteRange>> parse_partial_record(std::string_view text, std::uint64_t size) {
  const auto heading = next_line(text);
  if (!heading || !heading->starts_with(record_heading)) return std::nullopt;
  std::string_view stated = heading->substr(record_heading.size());
  // An unreadable number is an empty optional, which differs from every size, so this one
  // comparison refuses it too.
  if (!stated.starts_with(' ') || decimal(stated.substr(1)) != size) return std::nullopt;
  std::vector<ByteRange> ranges;
  // A heading with no lines after it gives an empty list, a valid record of nothing held, which is
  // not the same as no result.
  while (!text.empty()) {
    const auto line = next_line(text);
    if (!line) return std::nullopt;
    const auto space = line->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto begin = decimal(line->substr(0, space));
    // A second space stays in this part of the line, so "0 10 5" fails here on "10 5".
    const auto end = decimal(line->substr(space + 1));
    // In order, apart from the one before, not empty, inside the archive.
    if (!begin || !end || *begin >= *end || *end > size) return std::nullopt;
    // After a range ending at 10 the next may begin at 11 but not at 10, since `keep` would have
    // merged those two into one.
    if (!ranges.empty() && *begin <= ranges.back().end) return std::nullopt;
    ranges.push_back({*begin, *end});
  }
  return ranges;
}

// `held` must be sorted and merged, as `add_range` leaves it, or the parser refuses the text on
// the next launch.
std::string render_partial_record(std::span<const ByteRange> held, std::uint64_t size) {
  std::string text = fmt::format("{} {}\n", record_heading, size);
  for (const ByteRange& range : held) text += fmt::format("{} {}\n", range.begin, range.end);
  return text;
}

std::expected<std::unique_ptr<PartialDownload>, std::error_code> PartialDownload::open(const std::filesystem::path& folder,
                                                                                    std::string_view digest,
                                                                                    std::uint64_t size) {
  auto folder_fd = open_own_folder(folder);
  if (!folder_fd) return std::unexpected(folder_fd.error());
  // Later names are looked up from this descriptor, so they stay in the folder that was opened
  // even if its path is replaced.
  const int at = folder_fd->get();
  const std::string data_name = partial_data_name(digest);
  UniqueFd data = open_own_file(at, data_name, O_RDWR);
  auto held = read_existing(at, std::string(digest), size, data);
  if (!held) {
    // Whatever is there, it is not a partial we can use: start again from nothing.
    remove_at(at, data_name);
    remove_at(at, partial_record_name(digest));
    data = UniqueFd(::openat(at, data_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!data) return std::unexpected(last_os_error());
    // Extends the file without writing the archive's length; the unwritten part reads as zeros.
    if (::ftruncate(data.get(), static_cast<off_t>(size)) != 0) {
      const auto error = last_os_error();
      remove_at(at, data_name);
      return std::unexpected(error);
    }
    // Nothing held yet. No record is written here, so a launch that ends before the first one
    // leaves a data file alone, and the next open starts over.
    held.emplace();
  }
  return std::unique_ptr<PartialDownload>(
      new PartialDownload(std::move(*folder_fd), std::string(digest), size, std::move(data), std::move(*held)));
}

std::vector<ByteRange> PartialDownload::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t PartialDownload::held_bytes() const {
  const std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  // The ranges never overlap, so each byte is counted once.
  for (const ByteRange& range : held_) bytes += range.size();
  return bytes;
}

bool PartialDownload::holds(ByteRange range) const {
  const std::lock_guard lock(mutex_);
  return covers(held_, range);
}

std::expected<void, std::error_code> PartialDownload::keep(std::uint64_t offset, ByteView bytes) {
  if (bytes.empty()) return {};
  // The offset is checked first so that the subtraction cannot wrap. With a size of 1000 and an
  // offset of 998, two bytes fit and four are refused.
  if (!data_ || offset > size_ || bytes.size() > size_ - offset) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The bytes first, the record after: a record never names bytes that are not in the file.
  for (std::size_t written = 0; written < bytes.size();) {
    // pwrite carries its own offset, so threads share no file position and can write different
    // pieces without holding the mutex.
    const ssize_t n = ::pwrite(data_.get(), bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    written += static_cast<std::size_t>(n);
  }
  const std::lock_guard lock(mutex_);
  add_range(held_, {offset, offset + bytes.size()});
  changed_.notify_all();
  unrecorded_ += bytes.size();
  const auto now = std::chrono::steady_clock::now();
  // Pieces of 64 KiB arriving quickly cause a record at every 64th. The clock is looked at only
  // when bytes arrive, so a stalled download leaves its last bytes to the next call or the
  // destructor.
  if (unrecorded_ < partial_record_interval && now - recorded_at_ < std::chrono::seconds(1) &&
      !covers(held_, {0, size_})) {
    return {};
  }
  return write_record();
}

PartialDownload::~PartialDownload() {
  const std::lock_guard lock(mutex_);
  // After `discard` there is no data file, and writing here would bring back a record for bytes
  // that are gone.
  if (data_ && unrecorded_ > 0) (void)write_record();
}

std::expected<void, std::error_code> PartialDownload::write_record() {
  const std::string name = partial_record_name(digest_);
  const std::string fresh = name + ".new";
  const int at = folder_.get();
  // A launch killed between creating and renaming leaves this file behind, and O_EXCL would then
  // fail every time.
  remove_at(at, fresh);
  UniqueFd record(::openat(at, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!record) return std::unexpected(last_os_error());
  if (auto written = write_all(record.get(), as_bytes(render_partial_record(held_, size_))); !written) return written;
  // Closed explicitly so that an error reported only at close stops the rename, and the old record
  // stays.
  if (auto closed = record.close(); !closed) return closed;
  // The rename swaps the record in one step: an open finds the old text or the new one, never half
  // of either.
  if (::renameat(at, fresh.c_str(), at, name.c_str()) != 0) return std::unexpected(last_os_error());
  // Reset only after success, so a failed write leaves the count standing for a later try.
  unrecorded_ = 0;
  recorded_at_ = std::chrono::steady_clock::now();
  return {};
}

// Does not look at the held ranges: a gap comes back as zeros without an error, so callers ask
// `holds` or `wait_for` first.
std::expected<void, std::error_code> PartialDownload::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!data_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (std::size_t filled = 0; filled < out.size();) {
    const ssize_t n = ::pread(data_.get(), out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<MappedFile, std::error_code> PartialDownload::map() const {
  if (!data_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return MappedFile::map(data_.get(), size_);
}

bool PartialDownload::wait_for(ByteRange range, const std::function<bool()>& abandon) const {
  std::unique_lock lock(mutex_);
  while (!covers(held_, range)) {
    // Called with the mutex held, so `abandon` must not call this object's locking methods. The
    // timed wait is there because its answer can change without any notification.
    if (abandon()) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// `keep`, `read` and `map` use the data descriptor outside the mutex, so this must not run
// alongside them.
void PartialDownload::discard() {
  const std::lock_guard lock(mutex_);
  remove_at(folder_.get(), partial_data_name(digest_));
  remove_at(folder_.get(), partial_record_name(digest_));
  remove_at(folder_.get(), partial_record_name(digest_) + ".new");
  data_ = UniqueFd();
  held_.clear();
}

void remove_other_partials(const std::filesystem::path& folder, std::span<const std::string> kept_digests) {
  std::error_code error;
  // symlink_status does not follow a link, so a link to a folder counts as no folder here. When
  // nothing exists, the removal does nothing.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) {
    std::filesystem::remove(folder, error);  // a link or a file where the folder belongs
    return;
  }
  // Listed first and deleted afterwards, so that the folder does not change under the iterator.
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    const bool kept = std::ranges::any_of(kept_digests, [&](const std::string& digest) {
      // A ".new" file matches neither name and goes even for a kept digest, so this must not run
      // while such a partial is writing its record.
      return name == partial_data_name(digest) || name == partial_record_name(digest);
    });
    if (!kept) doomed.push_back(it->path());
  }
  // remove_all takes a link away as a link, never what it points to.
  for (const auto& path : doomed) std::filesystem::remove_all(path, error);
}

}  // namespace velkin
