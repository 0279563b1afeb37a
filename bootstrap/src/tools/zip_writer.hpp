#pragma once
// Writing a package archive (ZIP) into memory in the one shape release/zip_format describes, which makes
// packing reproducible.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/bytes.hpp"
#include "release/zip_format.hpp"

namespace velkin {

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
  explicit ZipWriter(EntryCompressor compressor) : compressor_(std::move(compressor)) {}

  EntryCompressor compressor_;
  ByteBuffer archive_;
  std::vector<ZipEntryRecord> records_;
};

}  // namespace velkin
