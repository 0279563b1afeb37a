#include "tools/zip_writer.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace velkin {
namespace {

constexpr int compression_level = 6;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0;
constexpr std::uint16_t dos_date = 0x0021;  // 1980-01-01
constexpr std::uint16_t version_20 = 20;
constexpr std::uint16_t version_zip64 = 45;
constexpr std::uint16_t host_unix = 3;
constexpr std::uint16_t flag_utf8_name = 0x0800;
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t zip64_extra_tag = 0x0001;
constexpr std::size_t local_header_size = 30;
// The 32-bit fields reserve their largest value to mean "look in the ZIP64 record".
constexpr std::uint64_t max32 = 0xffffffff;
constexpr std::uint64_t max16 = 0xffff;

void put16(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(Bytes& out, std::uint64_t value) {
  put16(out, value & 0xffff);
  put16(out, (value >> 16) & 0xffff);
}
void put64(Bytes& out, std::uint64_t value) {
  put32(out, value & max32);
  put32(out, value >> 32);
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flags_for(std::string_view name) { return is_ascii(name) ? 0 : flag_utf8_name; }

// The fields that the local header and the central directory record share, from "version needed" to
// the name's length.
void put_shared_fields(Bytes& out, const ZipEntryRecord& record, std::uint16_t version_needed) {
  put16(out, version_needed);
  put16(out, flags_for(record.name));
  put16(out, method_deflate);
  put16(out, dos_time);
  put16(out, dos_date);
  put32(out, record.crc32);
  put32(out, record.compressed_size);
  put32(out, record.size);
  put16(out, record.name.size());
}

Bytes local_header(const ZipEntryRecord& record) {
  Bytes out;
  out.reserve(local_header_size + record.name.size());
  put32(out, local_header_signature);
  put_shared_fields(out, record, version_20);
  put16(out, 0);  // extra field length
  put_text(out, record.name);
  return out;
}

// The end of the archive; with more than 65534 entries or a directory beyond 4 GiB the ZIP64 end
// record and its locator come first and the classic record points to them.
void append_end_records(Bytes& out, std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size) {
  const bool zip64 = entries >= max16 || directory_offset >= max32 || directory_size >= max32;
  if (zip64) {
    const std::uint64_t zip64_end_offset = directory_offset + directory_size;
    put32(out, zip64_end_signature);
    put64(out, 44);  // size of the rest of the record
    put16(out, version_zip64 | host_unix << 8);
    put16(out, version_zip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // disk of the directory
    put64(out, entries);
    put64(out, entries);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, zip64_locator_signature);
    put32(out, 0);
    put64(out, zip64_end_offset);
    put32(out, 1);  // number of disks
  }
  put32(out, end_signature);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(entries, max16));
  put16(out, std::min(entries, max16));
  put32(out, std::min(directory_size, max32));
  put32(out, std::min(directory_offset, max32));
  put16(out, 0);  // comment length
}

}  // namespace

void append_central_record(Bytes& out, const ZipEntryRecord& record) {
  const bool far = record.offset >= max32;
  put32(out, central_header_signature);
  put16(out, version_20 | host_unix << 8);
  put_shared_fields(out, record, far ? version_zip64 : version_20);
  put16(out, far ? 12 : 0);  // extra field length
  put16(out, 0);             // comment length
  put16(out, 0);             // disk number
  put16(out, 0);             // internal attributes
  put32(out, std::uint64_t{record.mode} << 16);
  put32(out, std::min(record.offset, max32));
  put_text(out, record.name);
  if (far) {
    put16(out, zip64_extra_tag);
    put16(out, 8);
    put64(out, record.offset);
  }
}

void ZipWriter::FreeCompressor::operator()(libdeflate_compressor* compressor) const noexcept {
  libdeflate_free_compressor(compressor);
}

std::expected<ZipWriter, std::string> ZipWriter::create() {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(compression_level);
  if (compressor == nullptr) return std::unexpected(std::string("could not start the compressor"));
  return ZipWriter(compressor);
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, ByteView data, std::uint32_t mode) {
  if (name.size() > max16) return std::unexpected(fmt::format("the entry name {} is too long", name));
  if (data.size() >= max32) return std::unexpected(fmt::format("{} is 4 GiB or larger, too large for an archive entry", name));

  ZipEntryRecord record{std::string(name), 0, 0, static_cast<std::uint32_t>(data.size()), archive_.size(), mode};
  record.crc32 = libdeflate_crc32(0, data.data(), data.size());

  const std::size_t header_size = local_header_size + name.size();
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), data.size());
  std::uint8_t* tail = archive_.reserve_tail(header_size + bound);
  if (tail == nullptr) return std::unexpected(fmt::format("out of memory while compressing {}", name));
  const std::size_t compressed =
      libdeflate_deflate_compress(compressor_.get(), data.data(), data.size(), tail + header_size, bound);
  if (compressed == 0) return std::unexpected(fmt::format("could not compress {}", name));
  if (compressed >= max32) return std::unexpected(fmt::format("{} compresses to 4 GiB or more, too large for an archive entry", name));
  record.compressed_size = static_cast<std::uint32_t>(compressed);

  const Bytes header = local_header(record);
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
  append_end_records(directory, records_.size(), directory_offset, directory_size);
  if (!archive_.append(directory)) return std::unexpected(std::string("out of memory while finishing the archive"));
  return std::move(archive_);
}

}  // namespace velkin
