/*
 * Builds a ZIP archive in one growing memory buffer. add compresses an entry straight into the
 * buffer behind its local header and keeps a record of it; finish writes the central directory
 * from those records. A failing add returns before it commits bytes or stores a record, so the two
 * stay in step.
 */
#include "tools/zip_writer.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace velkin {
namespace {

// The 32-bit fields reserve their largest value to mean "look in the ZIP64 record".
constexpr std::uint64_t max32 = 0xffffffff;
constexpr std::uint64_t max16 = 0xffff;

}  // namespace

std::expected<ZipWriter, std::string> ZipWriter::create() {
  auto compressor = EntryCompressor::create();
  if (!compressor) return std::unexpected(std::string("could not start the compressor"));
  return ZipWriter(std::move(*compressor));
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, ByteView data, std::uint32_t mode) {
  if (name.size() > max16) return std::unexpected(fmt::format("the entry name {} is too long", name));
  // Tested before the size is cut to 32 bits below and before any data is read.
  if (data.size() >= max32) return std::unexpected(fmt::format("{} is 4 GiB or larger, too large for an archive entry", name));

  // The current archive size is the offset at which this entry's local header will start.
  ZipEntryRecord record{std::string(name), 0, 0, static_cast<std::uint32_t>(data.size()), archive_.size(), mode};
  record.crc32 = libdeflate_crc32(0, data.data(), data.size());

  const std::size_t header_size = zip_local_header_size + name.size();
  const std::size_t bound = compressor_.bound(data.size());
  std::uint8_t* tail = archive_.reserve_tail(header_size + bound);
  if (tail == nullptr) return std::unexpected(fmt::format("out of memory while compressing {}", name));
  // The header holds the compressed size, so the data is written first, behind a gap of
  // header_size bytes that the header must fill exactly.
  const std::size_t compressed = compressor_.compress(data, tail + header_size, bound);
  if (compressed == 0) return std::unexpected(fmt::format("could not compress {}", name));
  if (compressed >= max32) return std::unexpected(fmt::format("{} compresses to 4 GiB or more, too large for an archive entry", name));
  record.compressed_size = static_cast<std::uint32_t>(compressed);

  Bytes header;
  append_local_header(header, record);
  std::copy(header.begin(), header.end(), tail);
  archive_.commit(header_size + compressed);
  records_.push_back(std::move(record));
  return {};
}

std::expected<ByteBuffer, std::string> ZipWriter::finish() && {
  Bytes directory;
  for (const ZipEntryRecord& record : records_) append_central_record(directory, record);
  const std::uint64_t directory_offset = archive_.size();
  const std::uint64_t directory_size = directory.size();
  // Appends to the same buffer, so the directory size had to be taken before.
  append_end_records(directory, records_.size(), directory_offset, directory_size);
  if (!archive_.append(directory)) return std::unexpected(std::string("out of memory while finishing the archive"));
  return std::move(archive_);
}

}  // namespace velkin
