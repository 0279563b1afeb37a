#pragma once
// The shape of the package archives our packer writes, shared by the packer and by the installer, which
// rebuilds an archive from the entries it already holds and must reproduce the packer's bytes exactly:
// entries in archive order, each a local header (no extra field), its name and its Deflate data (level 6,
// no data descriptor), then the central directory (made by Unix 2.0, 1980-01-01 00:00:00, no comments)
// and the end record (ZIP64 records only where the classic fields overflow).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

struct libdeflate_compressor;

namespace velkin {

inline constexpr int package_compression_level = 6;

// Raw Deflate as the packer writes entries. libdeflate's output is the same for one version and level, and
// may change with its version: whoever reproduces packed bytes compares them before relying on them.
class EntryCompressor {
 public:
  // Nothing when the compressor cannot be made (out of memory).
  static std::optional<EntryCompressor> create(int level = package_compression_level);

  // The most that `size` bytes can compress to.
  std::size_t bound(std::size_t size) const noexcept;
  // Compresses `data` into `out`, which holds at least bound(data.size()) bytes; the compressed size, or 0
  // when it does not fit.
  std::size_t compress(ByteView data, std::uint8_t* out, std::size_t capacity) const noexcept;

 private:
  struct Free {
    void operator()(libdeflate_compressor* compressor) const noexcept;
  };
  explicit EntryCompressor(libdeflate_compressor* compressor) : compressor_(compressor) {}
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
};

// Unix modes recorded in the upper 16 bits of an entry's external attributes.
inline constexpr std::uint32_t regular_file_mode = 0100644;
inline constexpr std::uint32_t executable_file_mode = 0100755;

inline constexpr std::uint64_t zip_local_header_size = 30;
inline constexpr std::uint64_t zip_end_record_size = 22;

// What the central directory records of one entry.
struct ZipEntryRecord {
  std::string name;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint32_t mode = regular_file_mode;

  // The bytes the entry takes in the archive: local header, name and data.
  std::uint64_t span() const noexcept { return zip_local_header_size + name.size() + compressed_size; }

  friend bool operator==(const ZipEntryRecord&, const ZipEntryRecord&) = default;
};

void append_local_header(Bytes& out, const ZipEntryRecord& record);

// Appends the central directory header of one entry. A local header at or beyond 4 GiB cannot be
// addressed by the header's own field; its offset then goes into a ZIP64 extra field.
void append_central_record(Bytes& out, const ZipEntryRecord& record);

// The end of the archive; with more than 65534 entries or a directory beyond 4 GiB the ZIP64 end record
// and its locator come first and the classic record points to them.
void append_end_records(Bytes& out, std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size);

// An archive's directory, read from its last bytes, of exactly the shape our packer writes.
struct PackedDirectory {
  std::vector<ZipEntryRecord> entries;  // in archive order, which is also their order in the directory
  std::uint64_t directory_offset = 0;   // where the central directory begins, just after the last entry
  std::uint64_t archive_size = 0;

  // The directory and end records: the archive's bytes from `directory_offset` to its end.
  std::uint64_t tail_size() const noexcept { return archive_size - directory_offset; }
};

// The tail handed in begins too late: the directory starts at `offset`.
struct DirectoryStartsAt {
  std::uint64_t offset = 0;
};

// Reads the directory of an archive of `archive_size` bytes from its last `tail.size()` bytes. The tail is
// outside input and read as such: the directory must describe entries that tile the archive from its
// first byte to the directory without a gap, each named as the installer accepts, no name twice, no
// folder entries, and the directory and end records must be byte for byte what our packer writes for
// those entries. Anything else is refused with a short reason (then the archive is downloaded whole).
std::expected<std::variant<PackedDirectory, DirectoryStartsAt>, std::string> read_packed_directory(
    ByteView tail, std::uint64_t archive_size);

// The same, for the tail of an installed package kept beside it, which holds exactly the directory and
// end records.
std::expected<PackedDirectory, std::string> read_kept_directory(ByteView kept);

// At most this many entries per package (unpacking holds to it too): far above any real release, and a
// bound on what a directory can make us hold.
inline constexpr std::uint64_t package_entry_limit = 100'000;

}  // namespace velkin
