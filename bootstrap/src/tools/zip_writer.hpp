#pragma once
// Writing a package archive (ZIP) into memory, with the fixed entry options that make packing
// reproducible: Deflate level 6, 1980-01-01 00:00:00, made by Unix 2.0, no extra fields, no comments.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/bytes.hpp"

struct libdeflate_compressor;

namespace velkin {

// Unix modes recorded in the upper 16 bits of an entry's external attributes.
inline constexpr std::uint32_t regular_file_mode = 0100644;
inline constexpr std::uint32_t executable_file_mode = 0100755;

// What the central directory records of one entry.
struct ZipEntryRecord {
  std::string name;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint32_t mode = regular_file_mode;
};

// Appends the central directory header of one entry. A local header at or beyond 4 GiB cannot be
// addressed by the header's own field; its offset then goes into a ZIP64 extra field.
void append_central_record(Bytes& out, const ZipEntryRecord& record);

// Builds one archive entry by entry; every entry is compressed as it is added, so the source bytes
// need not outlive the call. Errors are the writer's own descriptions.
class ZipWriter {
 public:
  static std::expected<ZipWriter, std::string> create();

  // Compresses `data` as entry `name`. Entries of 4 GiB or more are refused (no ZIP64 sizes).
  std::expected<void, std::string> add(std::string_view name, ByteView data, std::uint32_t mode = regular_file_mode);

  // Appends the central directory and the end record and hands out the archive.
  std::expected<ByteBuffer, std::string> finish() &&;

 private:
  struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const noexcept;
  };
  explicit ZipWriter(libdeflate_compressor* compressor) : compressor_(compressor) {}

  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor_;
  ByteBuffer archive_;
  std::vector<ZipEntryRecord> records_;
};

}  // namespace velkin
