#include "update/unpack.hpp"

#include <sys/stat.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/byte_buffer.hpp"
#include "base/confined_folder.hpp"
#include "base/files.hpp"
#include "release/entry_name.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using EntryReader = std::unique_ptr<zip_file_t, EntryCloser>;

// Deflate cannot expand data by more than about 1032 to 1 (a 258-byte match in two bits or so), so
// no honest entry inflates to more than this many times its compressed size.
constexpr std::uint64_t deflate_max_ratio = 1032;

struct Entry {
  std::string name;
  std::uint64_t declared_size = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint32_t> mode;
  std::uint16_t method = ZIP_CM_STORE;
  std::uint32_t crc = 0;
  bool encrypted = false;
};

std::string reader_text(zip_error_t* error) { return zip_error_strerror(error); }

std::expected<Archive, UpdateError> open_archive(ByteView package) {
  // An empty buffer is no archive; libzip would open it as a new, empty one.
  if (package.empty()) return std::unexpected(UpdateError::unpack("the archive: Not a zip archive"));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    auto failure = UpdateError::unpack(fmt::format("the archive: {}", reader_text(&error)));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// The mode an entry records: Unix modes as they are, MS-DOS attributes mapped to a folder or file mode.
std::optional<std::uint32_t> entry_mode(std::uint8_t system, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

std::expected<Entry, UpdateError> read_entry_header(zip_t* archive, zip_uint64_t index) {
  zip_stat_t info;
  zip_stat_init(&info);
  // A name without the UTF-8 flag is code page 437, as the format says, even when its bytes happen to
  // read as UTF-8; libzip converts it.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &info) != 0 || (info.valid & ZIP_STAT_NAME) == 0) {
    return std::unexpected(
        UpdateError::unpack(fmt::format("entry {}: {}", index, reader_text(zip_get_error(archive)))));
  }
  Entry entry;
  entry.name = info.name;
  entry.declared_size = (info.valid & ZIP_STAT_SIZE) != 0 ? info.size : 0;
  entry.compressed_size = (info.valid & ZIP_STAT_COMP_SIZE) != 0 ? info.comp_size : 0;
  entry.method = (info.valid & ZIP_STAT_COMP_METHOD) != 0 ? info.comp_method : ZIP_CM_STORE;
  entry.crc = (info.valid & ZIP_STAT_CRC) != 0 ? info.crc : 0;
  entry.encrypted = (info.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && info.encryption_method != ZIP_EM_NONE;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
    entry.mode = entry_mode(system, attributes);
  }
  return entry;
}

// Every entry's header, read once: the checks before writing and the writing itself all need them.
using Entries = std::vector<std::expected<Entry, UpdateError>>;

Entries read_entry_headers(zip_t* archive, std::uint64_t count) {
  Entries entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t index = 0; index < count; ++index) entries.push_back(read_entry_header(archive, index));
  return entries;
}

// Little-endian fields of the archive, read only after the caller has checked that they lie inside it.
std::uint64_t field(ByteView bytes, std::uint64_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return value;
}

bool fits(ByteView bytes, std::uint64_t at, std::uint64_t size) {
  return at <= bytes.size() && size <= bytes.size() - at;
}

// Where the data of each entry lies: libzip names the entries, but it tells nobody where their bytes are,
// and inflating them ourselves needs that. Also what shows two directory records sharing one stretch.
struct DataSpan {
  std::uint64_t header = 0;  // the local header
  std::uint64_t begin = 0;   // the compressed data
  std::uint64_t end = 0;
};

UpdateError directory_failure() { return UpdateError::unpack("the archive: its central directory is damaged"); }

// The central directory's offset and record count from the end records (ZIP64 ones where present).
std::expected<std::pair<std::uint64_t, std::uint64_t>, UpdateError> find_directory(ByteView bytes) {
  constexpr std::uint64_t end_record = 22;
  if (bytes.size() < end_record) return std::unexpected(directory_failure());
  // The last end record whose comment reaches exactly to the end of the archive, as libzip prefers.
  std::optional<std::uint64_t> found;
  const std::uint64_t lowest = bytes.size() > end_record + 0xFFFF ? bytes.size() - end_record - 0xFFFF : 0;
  for (std::uint64_t at = bytes.size() - end_record + 1; at-- > lowest;) {
    if (field(bytes, at, 4) != 0x06054b50) continue;
    if (!found) found = at;
    if (at + end_record + field(bytes, at + 20, 2) == bytes.size()) {
      found = at;
      break;
    }
  }
  if (!found) return std::unexpected(directory_failure());
  std::uint64_t count = field(bytes, *found + 10, 2);
  std::uint64_t offset = field(bytes, *found + 16, 4);
  if (*found >= 20 && field(bytes, *found - 20, 4) == 0x07064b50) {
    const std::uint64_t record = field(bytes, *found - 12, 8);
    if (!fits(bytes, record, 56) || field(bytes, record, 4) != 0x06064b50) return std::unexpected(directory_failure());
    count = field(bytes, record + 32, 8);
    offset = field(bytes, record + 48, 8);
  }
  return std::pair{offset, count};
}

// The local header offset of every central directory record, in directory order (libzip's index order).
std::expected<std::vector<std::uint64_t>, UpdateError> local_header_offsets(ByteView bytes, std::uint64_t expected) {
  const auto directory = find_directory(bytes);
  if (!directory) return std::unexpected(directory.error());
  auto [at, count] = *directory;
  if (count != expected) return std::unexpected(directory_failure());
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes.size() / 46)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!fits(bytes, at, 46) || field(bytes, at, 4) != 0x02014b50) return std::unexpected(directory_failure());
    const std::uint64_t name_size = field(bytes, at + 28, 2);
    const std::uint64_t extra_size = field(bytes, at + 30, 2);
    const std::uint64_t comment_size = field(bytes, at + 32, 2);
    if (!fits(bytes, at + 46, name_size + extra_size + comment_size)) return std::unexpected(directory_failure());
    std::uint64_t offset = field(bytes, at + 42, 4);
    if (offset == 0xFFFFFFFF) {
      // The ZIP64 extra field holds, in this order, only the sizes and the offset that did not fit.
      std::uint64_t skip = (field(bytes, at + 24, 4) == 0xFFFFFFFF ? 8 : 0) + (field(bytes, at + 20, 4) == 0xFFFFFFFF ? 8 : 0);
      bool read = false;
      for (std::uint64_t extra = at + 46 + name_size, end = extra + extra_size; extra + 4 <= end;) {
        const std::uint64_t id = field(bytes, extra, 2);
        const std::uint64_t size = field(bytes, extra + 2, 2);
        if (extra + 4 + size > end) break;
        if (id == 0x0001 && skip + 8 <= size) {
          offset = field(bytes, extra + 4 + skip, 8);
          read = true;
          break;
        }
        extra += 4 + size;
      }
      if (!read) return std::unexpected(directory_failure());
    }
    offsets.push_back(offset);
    at += 46 + name_size + extra_size + comment_size;
  }
  return offsets;
}

// Where an entry's compressed bytes lie, checked against the archive's bounds.
std::expected<DataSpan, UpdateError> data_span(ByteView bytes, std::uint64_t header, const Entry& entry) {
  if (!fits(bytes, header, 30) || field(bytes, header, 4) != 0x04034b50) {
    return std::unexpected(UpdateError::unpack(fmt::format("{}: its local header is damaged", entry.name)));
  }
  const std::uint64_t begin = header + 30 + field(bytes, header + 26, 2) + field(bytes, header + 28, 2);
  if (!fits(bytes, begin, entry.compressed_size)) {
    return std::unexpected(UpdateError::unpack(fmt::format("{}: its data lies beyond the archive", entry.name)));
  }
  return DataSpan{header, begin, begin + entry.compressed_size};
}

UpdateError read_failure(zip_file_t* reader, const Entry& entry) {
  return UpdateError::io(fmt::format("{}: {}", entry.name, reader_text(zip_file_get_error(reader))));
}

UpdateError out_of_memory() { return UpdateError::io(std::make_error_code(std::errc::not_enough_memory)); }

UpdateError size_lie(const Entry& entry, std::uint64_t held) {
  return UpdateError::io(fmt::format("{}: the entry holds {} bytes but declares {}", entry.name, held, entry.declared_size));
}

UpdateError size_overflow(const Entry& entry) {
  return UpdateError::io(
      fmt::format("{}: the entry holds more than the {} bytes it declares", entry.name, entry.declared_size));
}

// libzip's own words for a check sum that does not match, kept from when libzip did the check.
UpdateError crc_failure(const Entry& entry) { return UpdateError::io(fmt::format("{}: CRC error", entry.name)); }

// Deflate entries up to this declared size are inflated whole into one reused buffer by libdeflate;
// larger ones are inflated piece by piece straight into their file, so no entry costs more memory than this.
constexpr std::uint64_t whole_entry_limit = std::uint64_t{32} << 20;
constexpr std::size_t stream_piece = std::size_t{1} << 20;

// Inflates a large Deflate entry through libzip's reader into `fd`, never holding more than one piece, and
// never more than one byte past its declared size: that byte is enough to show the size lies.
std::expected<void, UpdateError> stream_entry(zip_t* archive, zip_uint64_t index, const Entry& entry, int fd,
                                              ByteBuffer& buffer) {
  EntryReader reader(zip_fopen_index(archive, index, 0));
  if (!reader) {
    return std::unexpected(UpdateError::unpack(fmt::format("{}: {}", entry.name, reader_text(zip_get_error(archive)))));
  }
  std::uint8_t* piece = buffer.reserve_tail(stream_piece + 1);
  if (piece == nullptr) return std::unexpected(out_of_memory());
  std::uint64_t held = 0;
  for (;;) {
    const std::uint64_t missing = entry.declared_size - held;
    // One byte beyond the declared size: an honest entry ends here, a lying one shows itself.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(missing, stream_piece) + (missing == 0 ? 1 : 0));
    const zip_int64_t n = zip_fread(reader.get(), piece, want);
    if (n < 0) return std::unexpected(read_failure(reader.get(), entry));
    if (n == 0) break;
    if (missing == 0) return std::unexpected(size_overflow(entry));
    if (auto written = write_all(fd, {piece, static_cast<std::size_t>(n)}); !written) {
      return std::unexpected(UpdateError::io(written.error()));
    }
    held += static_cast<std::uint64_t>(n);
  }
  if (held != entry.declared_size) return std::unexpected(size_lie(entry, held));
  return {};
}

// Inflates a Deflate entry whole into `buffer` (emptied first) with libdeflate, which writes no more than
// the declared size and says so when the data wants more.
std::expected<ByteView, UpdateError> inflate_entry(libdeflate_decompressor* inflater, ByteView compressed,
                                                   const Entry& entry, ByteBuffer& buffer) {
  buffer.clear();
  const auto size = static_cast<std::size_t>(entry.declared_size);
  // One spare byte, so that even an entry declaring 0 bytes has somewhere to point.
  std::uint8_t* out = buffer.reserve_tail(size + 1);
  if (out == nullptr) return std::unexpected(out_of_memory());
  std::size_t produced = 0;
  switch (libdeflate_deflate_decompress(inflater, compressed.data(), compressed.size(), out, size, &produced)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return std::unexpected(size_overflow(entry));
    default: return std::unexpected(UpdateError::io(fmt::format("{}: the compressed data is damaged", entry.name)));
  }
  if (produced != size) return std::unexpected(size_lie(entry, produced));
  return ByteView(out, size);
}

// Only modes with an execute bit are applied; the rest keep the default bits of a new file. Either way the
// umask applies, as to every file we make: an archive cannot make a file that others may change.
mode_t creation_mode(const Entry& entry) {
  if (!entry.mode || (*entry.mode & 0111) == 0) return 0666;
  return static_cast<mode_t>(*entry.mode & 0777);
}

struct InflaterDeleter {
  void operator()(libdeflate_decompressor* inflater) const noexcept { libdeflate_free_decompressor(inflater); }
};
using Inflater = std::unique_ptr<libdeflate_decompressor, InflaterDeleter>;

// Two directory records whose local headers and data share bytes let a small archive write the same
// stretch again and again under many names: a few kilobytes became gigabytes on disk. No writer of
// ours or anyone's makes such an archive, so it is refused whole before anything is written.
std::expected<void, UpdateError> refuse_overlaps(const Entries& entries, ByteView package,
                                                 const std::vector<std::uint64_t>& headers) {
  std::vector<std::pair<DataSpan, std::size_t>> spans;
  spans.reserve(headers.size());
  for (std::size_t index = 0; index < headers.size() && index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (!entry) continue;  // reported in its turn, after the entries before it
    const auto span = data_span(package, headers[index], *entry);
    if (span) spans.emplace_back(*span, index);
  }
  std::ranges::sort(spans, {}, [](const auto& span) { return span.first.header; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i - 1].first.end > spans[i].first.header) {
      return std::unexpected(
          UpdateError::unpack(fmt::format("{}: its data overlaps another entry's", entries[spans[i].second]->name)));
    }
  }
  return {};
}

// The directory's promises, before anything is written: how many entries (read from the end record, before
// the archive reader makes a record of each), and how many bytes they declare in all. Every entry is then
// inflated into no more than its declared size (a Deflate stream that wants more fails the entry), and
// stored entries hold exactly it, so what is written stays within the sum.
std::expected<void, UpdateError> refuse_too_many_entries(ByteView package, const UnpackLimits& limits) {
  const auto directory = find_directory(package);
  if (!directory || directory->second <= limits.entries) return {};  // a damaged directory fails in its turn
  return std::unexpected(UpdateError::unpack(fmt::format("the archive: it holds {} entries, more than the {} a package may hold",
                                                         directory->second, limits.entries)));
}

std::expected<void, UpdateError> refuse_too_many_bytes(const Entries& entries, std::uint64_t archive_size,
                                                       const UnpackLimits& limits) {
  const std::uint64_t allowed = unpacked_bytes_allowed(archive_size, limits);
  std::uint64_t declared = 0;
  for (const auto& entry : entries) {
    if (!entry) continue;  // reported in its turn, after the entries before it
    declared = entry->declared_size > UINT64_MAX - declared ? UINT64_MAX : declared + entry->declared_size;
    if (declared > allowed) {
      return std::unexpected(UpdateError::unpack(fmt::format(
          "the archive: its entries declare more than the {} bytes it may unpack to", allowed)));
    }
  }
  return {};
}

// What one file entry's bytes are once checked: a stretch of the archive itself (stored), or the entry
// inflated into `buffer` (Deflate).
std::expected<ByteView, UpdateError> entry_bytes(libdeflate_decompressor* inflater, ByteView compressed,
                                                 const Entry& entry, ByteBuffer* buffer) {
  ByteView data;
  if (entry.method == ZIP_CM_STORE) {
    if (compressed.size() > entry.declared_size) return std::unexpected(size_overflow(entry));
    if (compressed.size() < entry.declared_size) return std::unexpected(size_lie(entry, compressed.size()));
    data = compressed;
  } else {
    auto inflated = inflate_entry(inflater, compressed, entry, *buffer);
    if (!inflated) return inflated;
    data = *inflated;
  }
  if (libdeflate_crc32(0, data.data(), data.size()) != entry.crc) return std::unexpected(crc_failure(entry));
  return data;
}

}  // namespace

namespace {

// Unpacking runs on three threads, so that making files overlaps inflating them: the reader (the calling
// thread) checks each entry's name, method and place in the archive, and two writers inflate the entries,
// check their sums and make the folders and files. A package of small files is bound by the system's
// making of files and one of large ones by inflating, and two threads do either in about half the time,
// even in one folder. The writers take the entries in archive order, and one waits while the other writes
// an entry on the same path (the same name, or a folder above or below it), so the later of two entries of
// one name always wins and a file never races a folder in its place. An entry is written only once its
// bytes are inflated and checked. When something fails, what is on disk is what writing the entries one by
// one would have left, and at most the one entry after it that the other writer had begun. A failure of
// the reader travels down the same line, behind the entries before it; the failure reported is always the
// first in archive order.
struct Step {
  enum class Kind : std::uint8_t { Folder, File, Failure, Written };  // Written: by the reader itself
  Kind kind = Kind::Failure;
  Entry entry;
  ByteView compressed;  // File: the entry's data as the archive holds it
  std::optional<UpdateError> failure;
  std::uint64_t sequence = 0;  // its place in archive order, given by the writers
};

// Whether two entries' paths meet: one of them is the other or lies below it.
bool same_path(const Step& a, const Step& b) {
  if (a.kind == Step::Kind::Failure || b.kind == Step::Kind::Failure) return false;
  const auto first = entry_components(a.entry.name);  // checked by the reader
  const auto second = entry_components(b.entry.name);
  const std::size_t shared = std::min(first->size(), second->size());
  return std::equal(first->begin(), first->begin() + static_cast<std::ptrdiff_t>(shared), second->begin());
}

// Two, as measured on two cores; three or four did no better there.
constexpr std::size_t writer_count = 2;

class Writer {
 public:
  // Each writer has a handle of its own on the folder (a handle keeps state from one call to the next), and
  // an inflater and a buffer of its own.
  static std::expected<std::unique_ptr<Writer>, UpdateError> start(const ConfinedFolder& folder) {
    std::vector<Hand> hands(writer_count);
    for (Hand& hand : hands) {
      auto another = folder.another();
      if (!another) return std::unexpected(UpdateError::io(another.error()));
      hand.folder.emplace(std::move(*another));
      hand.inflater.reset(libdeflate_alloc_decompressor());
      if (!hand.inflater) return std::unexpected(out_of_memory());
    }
    return std::unique_ptr<Writer>(new Writer(std::move(hands)));
  }

  // False once writing has failed: the reader stops then.
  bool push(Step step) {
    const std::lock_guard lock(mutex_);
    if (failure_) return false;
    step.sequence = pushed_++;
    steps_.push_back(std::move(step));
    work_.notify_one();
    return true;
  }

  // Waits until every step handed in is done; false when one failed.
  bool drain() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return failure_ || (steps_.empty() && writing_ == 0); });
    return !failure_;
  }

  // Ends the writers after the steps handed in; the first failure in archive order, or the files written.
  std::expected<std::uint64_t, UpdateError> finish() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      work_.notify_all();
    }
    for (auto& thread : threads_) thread.join();
    if (failure_) return std::unexpected(std::move(*failure_));
    return files_;
  }

 private:
  struct Hand {
    std::optional<ConfinedFolder> folder;
    Inflater inflater;
    ByteBuffer buffer;  // the entry being inflated; grows to the largest entry inflated whole
  };

  explicit Writer(std::vector<Hand> hands) : hands_(std::move(hands)), in_hand_(hands_.size()) {
    threads_.resize(hands_.size());
    for (std::size_t self = 0; self < threads_.size(); ++self) {
      threads_[self] = std::jthread([this, self](std::stop_token stop) { run(stop, self); });
    }
  }

  void run(std::stop_token stop, std::size_t self) {
    Hand& hand = hands_[self];
    std::optional<Step>& mine = in_hand_[self];
    // Whether another writer is writing on the path of `step`.
    const auto taken = [&](const Step& step) {
      for (std::size_t other = 0; other < in_hand_.size(); ++other) {
        if (other != self && in_hand_[other] && same_path(*in_hand_[other], step)) return true;
      }
      return false;
    };
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        const bool woken = work_.wait(lock, stop, [&] {
          return failure_ || (steps_.empty() && closed_) ||
                 (!steps_.empty() && !taken(steps_.front()));
        });
        if (!woken || failure_ || steps_.empty()) return;
        mine = std::move(steps_.front());
        steps_.pop_front();
        ++writing_;
      }
      auto done = write_step(*mine, hand);
      const std::lock_guard lock(mutex_);
      --writing_;
      if (done) {
        files_ += *done ? 1 : 0;
      } else if (!failure_ || mine->sequence < failed_at_) {
        failure_ = std::move(done.error());
        failed_at_ = mine->sequence;
        steps_.clear();
      }
      if (failure_ || (steps_.empty() && writing_ == 0)) done_.notify_all();
      mine.reset();
      // Another writer may be waiting for this path to be written.
      work_.notify_all();
      if (failure_) return;
    }
  }

  // Whether the entry was written: a folder counts as none, a file as one.
  static std::expected<bool, UpdateError> write_step(const Step& step, Hand& hand) {
    if (step.kind == Step::Kind::Failure) return std::unexpected(*step.failure);
    const auto components = entry_components(step.entry.name);  // checked by the reader
    if (step.kind == Step::Kind::Folder) {
      if (auto made = hand.folder->make_folders(*components); !made) return std::unexpected(UpdateError::io(made.error()));
      return false;
    }
    const auto data = entry_bytes(hand.inflater.get(), step.compressed, step.entry, &hand.buffer);
    if (!data) return std::unexpected(data.error());
    if (auto written = hand.folder->write_file(*components, *data, creation_mode(step.entry)); !written) {
      return std::unexpected(UpdateError::io(written.error()));
    }
    return true;
  }

  std::vector<Hand> hands_;
  std::mutex mutex_;
  std::condition_variable_any work_;  // for the writers: a step to take, or the end
  std::condition_variable_any done_;  // for the reader: everything written, or a failure
  std::deque<Step> steps_;
  std::vector<std::optional<Step>> in_hand_;  // what each writer is writing
  std::uint64_t pushed_ = 0;
  int writing_ = 0;
  bool closed_ = false;
  std::optional<UpdateError> failure_;
  std::uint64_t failed_at_ = 0;
  std::uint64_t files_ = 0;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Stands in for the reader's own failure once the writer has failed: the writer's failure, which comes
// earlier in archive order, is the one reported, so this text is never seen.
UpdateError writer_stopped() { return UpdateError::io("the writer stopped"); }

// Checks one entry and readies it for the writers. Large Deflate entries are streamed here, in their turn.
Step read_step(zip_t* archive, ByteView package, std::uint64_t header, zip_uint64_t index,
               std::expected<Entry, UpdateError> entry, Writer& writer, ConfinedFolder& folder,
               std::uint64_t& streamed_files) {
  Step step;
  const auto fail = [&](UpdateError error) {
    step.kind = Step::Kind::Failure;
    step.failure = std::move(error);
    return std::move(step);
  };
  if (!entry) return fail(entry.error());
  step.entry = std::move(*entry);
  const Entry& e = step.entry;
  const auto components = entry_components(e.name);
  if (!components || !stays_inside(e.name)) return fail(UpdateError::escape(e.name));
  if (is_folder_entry(e.name)) {
    step.kind = Step::Kind::Folder;
    return step;
  }
  // A file entry without a single name component would be the destination itself, a folder.
  if (components->empty()) return fail(UpdateError::io(std::make_error_code(std::errc::is_a_directory)));
  if (e.encrypted) return fail(UpdateError::unpack(fmt::format("{}: the entry is encrypted", e.name)));
  if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) {
    return fail(UpdateError::unpack(fmt::format("{}: Compression method not supported", e.name)));
  }
  const auto span = data_span(package, header, e);
  if (!span) return fail(span.error());
  const ByteView compressed =
      package.subspan(static_cast<std::size_t>(span->begin), static_cast<std::size_t>(span->end - span->begin));
  if (e.method == ZIP_CM_DEFLATE && e.declared_size > std::max<std::uint64_t>(compressed.size(), 1) * deflate_max_ratio) {
    return fail(UpdateError::io(
        fmt::format("{}: the entry declares {} bytes, more than its data can hold", e.name, e.declared_size)));
  }
  if (e.method == ZIP_CM_DEFLATE && e.declared_size > whole_entry_limit) {
    // Written here, once everything before it is on disk: the writers are idle, and libzip is ours alone.
    if (!writer.drain()) return fail(writer_stopped());
    auto file = folder.create_file(*components, creation_mode(e));
    if (!file) return fail(UpdateError::io(file.error()));
    ByteBuffer piece;
    auto streamed = stream_entry(archive, index, e, file->get(), piece);
    if (streamed) {
      if (auto closed = file->close(); !closed) streamed = std::unexpected(UpdateError::io(closed.error()));
    }
    if (!streamed) {
      // What was inflated of an entry that failed is no file of the package.
      (void)folder.remove_file(*components);
      return fail(streamed.error());
    }
    ++streamed_files;
    step.kind = Step::Kind::Written;
    return step;
  }
  step.kind = Step::Kind::File;
  step.compressed = compressed;
  return step;
}

}  // namespace

std::uint64_t unpacked_bytes_allowed(std::uint64_t archive_size, const UnpackLimits& limits) noexcept {
  const std::uint64_t by_ratio =
      limits.ratio != 0 && archive_size > UINT64_MAX / limits.ratio ? UINT64_MAX : archive_size * limits.ratio;
  return std::min(limits.bytes, by_ratio);
}

std::expected<std::uint64_t, UpdateError> unpack_package(ByteView package, const fs::path& destination,
                                                         const UnpackLimits& limits, const std::vector<bool>& selected) {
  if (auto few_enough = refuse_too_many_entries(package, limits); !few_enough) {
    return std::unexpected(few_enough.error());
  }
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  Entries entries = read_entry_headers(archive->get(), static_cast<std::uint64_t>(std::max<zip_int64_t>(count, 0)));
  if (auto small_enough = refuse_too_many_bytes(entries, package.size(), limits); !small_enough) {
    return std::unexpected(small_enough.error());
  }
  const auto headers = local_header_offsets(package, entries.size());
  if (!headers) return std::unexpected(headers.error());
  if (auto disjoint = refuse_overlaps(entries, package, *headers); !disjoint) {
    return std::unexpected(disjoint.error());
  }
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(UpdateError::io(folder.error()));

  std::uint64_t streamed_files = 0;
  auto started = Writer::start(*folder);
  if (!started) return std::unexpected(started.error());
  Writer& writer = **started;
  for (zip_uint64_t index = 0; static_cast<zip_int64_t>(index) < count; ++index) {
    if (!selected.empty() && (index >= selected.size() || !selected[index])) continue;
    Step step = read_step(archive->get(), package, (*headers)[index], index, std::move(entries[index]), writer, *folder,
                          streamed_files);
    const bool failed = step.kind == Step::Kind::Failure;
    if (step.kind == Step::Kind::Written) continue;
    if (!writer.push(std::move(step)) || failed) break;
  }
  auto files = writer.finish();
  if (!files) return files;
  return *files + streamed_files;
}

}  // namespace velkin
