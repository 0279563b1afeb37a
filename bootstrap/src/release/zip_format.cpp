/*
 * Writes and reads the headers, directory and end records of ZIP archives in one fixed shape, and
 * compresses entry data with libdeflate. The append functions build records from small
 * little-endian writers, and the reader leans on them: it decodes a directory loosely, writes the
 * decoded entries out again and refuses the tail unless both byte runs are equal. A change to a
 * central or end record field therefore changes what is written and what is accepted. When the
 * tail is too short, the reader returns an offset, and the caller calls again with a tail reaching
 * back to it.
 */
#include "release/zip_format.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "release/entry_name.hpp"

namespace velkin {
namespace {

constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0;
// Day 1 in the low five bits, month 1 above them (1 << 5) and year 0, counted from 1980, give
// 0x21. With a fixed date the bytes do not depend on when the archive was packed.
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
constexpr std::uint64_t central_header_size = 46;
constexpr std::uint64_t zip64_end_size = 56;
constexpr std::uint64_t zip64_locator_size = 20;
// The 32-bit fields reserve their largest value to mean "look in the ZIP64 record".
constexpr std::uint64_t max32 = 0xffffffff;
// Also a marker: a count of exactly 65535 does not fit the classic end record, since readers take
// it as a pointer to ZIP64.
constexpr std::uint64_t max16 = 0xffff;

// Low byte first, so 0x0314 becomes 14 03. Bits above the sixteenth are dropped, so callers clamp
// wider values first where overflow has a meaning.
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
  // The cast matters where char is signed: the byte 0xC3 would be negative there and pass for
  // ASCII.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flags_for(std::string_view name) { return is_ascii(name) ? 0 : flag_utf8_name; }

// The fields that the local header and the central directory record share, from "version needed" to
// the name's length.
void put_shared_fields(Bytes& out, const ZipEntryRecord& record, std::uint16_t version_needed) {
  // These fields take 24 bytes. With the signature before them and the extra length after, a local
  // header comes to the 30 bytes of zip_local_header_size, which span() counts on.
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

// Little-endian fields, read only after the caller has checked that they lie inside `bytes`.
std::uint64_t field(ByteView bytes, std::uint64_t at, int width) {
  std::uint64_t value = 0;
  // Goes from the highest byte down, so 50 4b 01 02 reads as 0x02014b50.
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return value;
}

using Reading = std::expected<std::variant<PackedDirectory, DirectoryStartsAt>, std::string>;

Reading refused(std::string_view why) { return std::unexpected(std::string(why)); }

struct EndRecords {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// The end records of an archive of `archive_size` bytes whose last bytes (at least the classic end record)
// `tail` holds; or the offset the tail must reach back to.
std::expected<std::variant<EndRecords, DirectoryStartsAt>, std::string> read_end_records(ByteView tail,
                                                                                        std::uint64_t archive_size) {
  // Needs a tail of at least 22 bytes, or the subtraction wraps; both callers check that first.
  // The record is expected in exactly the last 22 bytes, with no search backwards, because the
  // archives carry no comment.
  const std::uint64_t end_at = tail.size() - zip_end_record_size;
  if (field(tail, end_at, 4) != end_signature) {
    return std::unexpected(std::string("the archive does not end with its end record"));
  }
  EndRecords end{field(tail, end_at + 10, 2), field(tail, end_at + 12, 4), field(tail, end_at + 16, 4)};
  // One field at its largest value is enough to take all three values from the ZIP64 record.
  if (end.entries == max16 || end.directory_size == max32 || end.directory_offset == max32) {
    const std::uint64_t zip64_at = zip64_end_size + zip64_locator_size + zip_end_record_size;
    if (archive_size < zip64_at) return std::unexpected(std::string("the archive is too short for its ZIP64 records"));
    // The ZIP64 end record, its locator and the classic record take 56 + 20 + 22 = 98 bytes at the
    // end of the archive. A shorter tail is not an error; the caller learns how far back it must
    // reach.
    if (tail.size() < zip64_at) return DirectoryStartsAt{archive_size - zip64_at};
    const std::uint64_t at = tail.size() - zip64_at;
    if (field(tail, at, 4) != zip64_end_signature) {
      return std::unexpected(std::string("the ZIP64 end record is not where our packer writes it"));
    }
    // The locator between the two records is not examined here. The byte comparison in
    // read_packed_directory covers it.
    end = EndRecords{field(tail, at + 32, 8), field(tail, at + 40, 8), field(tail, at + 48, 8)};
  }
  return end;
}

}  // namespace

// Lets the unique_ptr release the compressor through the library's own function instead of delete.
void EntryCompressor::Free::operator()(libdeflate_compressor* compressor) const noexcept {
  libdeflate_free_compressor(compressor);
}

std::optional<EntryCompressor> EntryCompressor::create(int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) return std::nullopt;
  return EntryCompressor(compressor);
}

std::size_t EntryCompressor::bound(std::size_t size) const noexcept {
  return libdeflate_deflate_compress_bound(compressor_.get(), size);
}

std::size_t EntryCompressor::compress(ByteView data, std::uint8_t* out, std::size_t capacity) const noexcept {
  return libdeflate_deflate_compress(compressor_.get(), data.data(), data.size(), out, capacity);
}

void append_local_header(Bytes& out, const ZipEntryRecord& record) {
  put32(out, local_header_signature);
  put_shared_fields(out, record, version_20);
  put16(out, 0);  // extra field length
  put_text(out, record.name);
}

void append_central_record(Bytes& out, const ZipEntryRecord& record) {
  // An offset of exactly 0xffffffff counts as far too, because that value in the 32-bit field is
  // the marker for the extra field.
  const bool far = record.offset >= max32;
  put32(out, central_header_signature);
  put16(out, version_20 | host_unix << 8);
  put_shared_fields(out, record, far ? version_zip64 : version_20);
  // Two bytes of tag, two of length and eight of offset make 12. The reader looks for this very
  // size before it takes the wide offset.
  put16(out, far ? 12 : 0);  // extra field length
  put16(out, 0);             // comment length
  put16(out, 0);             // disk number
  put16(out, 0);             // internal attributes
  // The mode sits in the upper half: 0100644 is 0x81a4, so the field holds 0x81a40000. The reader
  // shifts it back down by 16.
  put32(out, std::uint64_t{record.mode} << 16);
  put32(out, std::min(record.offset, max32));
  put_text(out, record.name);
  if (far) {
    put16(out, zip64_extra_tag);
    put16(out, 8);
    put64(out, record.offset);
  }
}

void append_end_records(Bytes& out, std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size) {
  // The limits match the markers tested in read_end_records: 65534 entries stay classic, 65535
  // bring in the ZIP64 records.
  const bool zip64 = entries >= max16 || directory_offset >= max32 || directory_size >= max32;
  if (zip64) {
    // The ZIP64 end record directly follows the directory, so its offset is the directory's end;
    // the locator below stores it.
    const std::uint64_t zip64_end_offset = directory_offset + directory_size;
    put32(out, zip64_end_signature);
    // The size leaves out the signature and the size field itself, 4 + 8 bytes, so it is 56 - 12 =
    // 44.
    put64(out, zip64_end_size - 12);  // size of the rest of the record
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
  // Clamping turns a value that is too large into the marker, while fields that still fit keep
  // their real value.
  put16(out, std::min(entries, max16));
  put16(out, std::min(entries, max16));
  put32(out, std::min(directory_size, max32));
  put32(out, std::min(directory_offset, max32));
  put16(out, 0);  // comment length
}

std::expected<std::variant<PackedDirectory, DirectoryStartsAt>, std::string> read_packed_directory(
    ByteView tail, std::uint64_t archive_size) {
  // These checks come first so that the subtractions after them cannot wrap. A 10-byte tail of a
  // 5000-byte archive is answered with offset 4978, where the classic end record starts.
  if (tail.size() > archive_size) return refused("the tail is longer than the archive");
  if (archive_size < zip_end_record_size) return refused("the archive is too short to be one");
  if (tail.size() < zip_end_record_size) return DirectoryStartsAt{archive_size - zip_end_record_size};
  const std::uint64_t tail_offset = archive_size - tail.size();

  const auto end_records = read_end_records(tail, archive_size);
  if (!end_records) return std::unexpected(end_records.error());
  if (const auto* reach = std::get_if<DirectoryStartsAt>(&*end_records)) return *reach;
  const EndRecords end = std::get<EndRecords>(*end_records);
  if (end.entries > package_entry_limit) return refused("the archive has too many entries");
  // Compares the size with what is left after the offset rather than adding the two, since 64-bit
  // values from the ZIP64 record could overflow the sum.
  if (end.directory_offset > archive_size || end.directory_size > archive_size - end.directory_offset) {
    return refused("the directory lies outside the archive");
  }
  // From here on the tail is known to include the directory's start, so archive offsets can be
  // turned into tail positions by subtracting tail_offset.
  if (end.directory_offset < tail_offset) return DirectoryStartsAt{end.directory_offset};

  // The records, read loosely; their exact shape is checked below by writing them again.
  const ByteView directory = tail.subspan(static_cast<std::size_t>(end.directory_offset - tail_offset));
  if (end.directory_size > directory.size()) return refused("the directory overlaps its end record");
  PackedDirectory read;
  read.directory_offset = end.directory_offset;
  read.archive_size = archive_size;
  // The entry count is a claim from the input. Capping it by how many 46-byte headers fit in the
  // directory keeps a small tail from causing a large allocation.
  read.entries.reserve(static_cast<std::size_t>(std::min(end.entries, end.directory_size / central_header_size)));
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // The fixed part must fit before its fields are read, and the full record is checked again
    // once its lengths are known. So at never passes directory_size and the subtraction cannot
    // wrap.
    if (end.directory_size - at < central_header_size || field(directory, at, 4) != central_header_signature) {
      return refused("the directory's records are damaged");
    }
    const std::uint64_t name_size = field(directory, at + 28, 2);
    const std::uint64_t extra_size = field(directory, at + 30, 2);
    const std::uint64_t comment_size = field(directory, at + 32, 2);
    const std::uint64_t record_size = central_header_size + name_size + extra_size + comment_size;
    if (end.directory_size - at < record_size) return refused("the directory's records are damaged");
    ZipEntryRecord record;
    record.crc32 = static_cast<std::uint32_t>(field(directory, at + 16, 4));
    record.compressed_size = static_cast<std::uint32_t>(field(directory, at + 20, 4));
    record.size = static_cast<std::uint32_t>(field(directory, at + 24, 4));
    record.mode = static_cast<std::uint32_t>(field(directory, at + 38, 4) >> 16);
    record.offset = field(directory, at + 42, 4);
    // The wide offset lies 4 bytes into the extra field, after tag and length. The tag is not
    // tested here; a wrong one shows up in the comparison below.
    if (record.offset == max32 && extra_size == 12) record.offset = field(directory, at + central_header_size + name_size + 4, 8);
    record.name.assign(reinterpret_cast<const char*>(directory.data() + at + central_header_size),
                       static_cast<std::size_t>(name_size));
    read.entries.push_back(std::move(record));
    at += record_size;
  }
  if (at != end.directory_size) return refused("the directory's size does not match its records");

  Bytes written;
  written.reserve(directory.size());
  for (const ZipEntryRecord& record : read.entries) append_central_record(written, record);
  append_end_records(written, read.entries.size(), end.directory_offset, end.directory_size);
  // Because directory runs to the end of the tail, this covers the end records too. It catches
  // what the loose reading skipped, such as flags, method, dates or the low half of the
  // attributes.
  if (!std::ranges::equal(written, directory)) return refused("the directory is not as our packer writes it");

  // next is where the coming entry must begin: 0 for the first, then the sum of the spans so far.
  // This rules out gaps and overlaps, and the test after the loop ties the last entry to the
  // directory.
  std::uint64_t next = 0;
  std::set<std::string, std::less<>> names;
  for (const ZipEntryRecord& record : read.entries) {
    if (record.offset != next) return refused("the entries do not tile the archive");
    next += record.span();
    const auto components = entry_components(record.name);
    if (!is_valid_utf8(record.name) || is_folder_entry(record.name) || !installer_accepts_entry_name(record.name) ||
        !components) {
      return refused("an entry's name is one the installer refuses");
    }
    // Names are compared by their components joined with single slashes, so two spellings that
    // split into the same components count as one name.
    std::string normal;
    for (const std::string_view component : *components) {
      if (!normal.empty()) normal += '/';
      normal += component;
    }
    if (!names.insert(std::move(normal)).second) return refused("an entry's name appears twice");
  }
  if (next != end.directory_offset) return refused("the entries do not tile the archive");
  return read;
}

std::expected<PackedDirectory, std::string> read_kept_directory(ByteView kept) {
  if (kept.size() < zip_end_record_size) return std::unexpected(std::string("the kept directory is too short"));
  // The tail's own end records say where the directory began, and so how large the archive was.
  const auto end = read_end_records(kept, kept.size());
  if (!end) return std::unexpected(end.error());
  const auto* records = std::get_if<EndRecords>(&*end);
  // The sum formed below must not wrap, so an offset too large for that is refused first.
  if (records == nullptr || records->directory_offset > UINT64_MAX - kept.size()) {
    return std::unexpected(std::string("the kept directory is damaged"));
  }
  // The kept bytes start at the directory, so offset plus length is the archive's size: an offset
  // of 3100 and 200 kept bytes give 3300. All checks of the normal read then apply.
  auto read = read_packed_directory(kept, records->directory_offset + kept.size());
  if (!read) return std::unexpected(read.error());
  auto* directory = std::get_if<PackedDirectory>(&*read);
  if (directory == nullptr || directory->directory_offset != records->directory_offset) {
    return std::unexpected(std::string("the kept directory is damaged"));
  }
  // Moves the entries out of the local result instead of copying the vector.
  return std::move(*directory);
}

}  // namespace velkin
