/*
 * Tests the archive directory reader against archives from make_packed_zip, both untouched and
 * altered. The accepting tests read a directory from a partial tail, from a whole archive and from
 * a kept tail, and compare local headers with the archive's bytes. The refusing tests patch single
 * fields at fixed record offsets or pack unacceptable names, then expect an error. The patches
 * find the directory through the classic end record, so they rely on archives small enough not to
 * need ZIP64.
 */
#include "release/zip_format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/release_builder.hpp"

namespace velkin {
namespace {

using testing::ZipEntry;
using testing::make_packed_zip;

// A long repetitive file, an empty one and an executable. The cases below depend on the first name
// being 14 bytes long when they step over the first record.
const std::vector<ZipEntry> three_entries = {
    {"fonts/sans.ttf", std::string(3000, 'f')},
    {"empty.txt", ""},
    {"bin/tool", "#!/bin/sh\n", 0100755},
};

// The cast keeps the top byte unsigned when it is shifted by 24.
std::uint32_t read32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
void write32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void write16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Where the directory of an archive begins, from its classic end record.
std::size_t directory_at(const Bytes& archive) { return read32(archive, archive.size() - 6); }

// Hands over the whole archive as the tail, so there is nothing further back to ask for; such an
// answer becomes an error.
std::expected<PackedDirectory, std::string> read_whole(const Bytes& archive) {
  auto read = read_packed_directory(archive, archive.size());
  if (!read) return std::unexpected(read.error());
  if (!std::holds_alternative<PackedDirectory>(*read)) return std::unexpected(std::string("asked for more"));
  return std::get<PackedDirectory>(*read);
}

TEST(ZipFormat, ReadsWhatThePackerWritesFromTheTailAlone) {
  const Bytes archive = make_packed_zip(three_entries);
  const std::size_t directory = directory_at(archive);

  // Too short a tail names where the directory begins; a tail from there is enough.
  const auto short_read = read_packed_directory(ByteView(archive).last(30), archive.size());
  // The last 30 bytes hold the 22-byte end record but not the directory, so the answer is an
  // offset rather than an error.
  ASSERT_TRUE(short_read.has_value()) << short_read.error();
  ASSERT_TRUE(std::holds_alternative<DirectoryStartsAt>(*short_read));
  EXPECT_EQ(std::get<DirectoryStartsAt>(*short_read).offset, directory);

  const auto read = read_packed_directory(ByteView(archive).subspan(directory), archive.size());
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto& packed = std::get<PackedDirectory>(*read);
  ASSERT_EQ(packed.entries.size(), 3u);
  EXPECT_EQ(packed.directory_offset, directory);
  EXPECT_EQ(packed.entries[0].name, "fonts/sans.ttf");
  EXPECT_EQ(packed.entries[0].size, 3000u);
  // The first entry starts at 0, so the second starts where the span of the first ends.
  EXPECT_EQ(packed.entries[1].offset, packed.entries[0].span());
  EXPECT_EQ(packed.entries[1].size, 0u);
  EXPECT_EQ(packed.entries[2].mode, 0100755u);

  // Our own local headers, written from the directory, are the archive's bytes.
  for (const auto& entry : packed.entries) {
    // The header covers the fixed 30 bytes and the name, so the comparison stops before the
    // entry's data.
    Bytes header;
    append_local_header(header, entry);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), archive.begin() + static_cast<std::ptrdiff_t>(entry.offset)))
        << entry.name;
  }

  // The tail kept beside an installed package reads back to the same directory.
  const auto kept = read_kept_directory(ByteView(archive).subspan(directory));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->entries, packed.entries);
  // The kept tail does not contain this size; it is worked out from the recorded directory offset
  // and the tail's length.
  EXPECT_EQ(kept->archive_size, archive.size());
}

TEST(ZipFormat, ReadsThePackersZip64EndRecords) {
  std::vector<ZipEntry> many;
  // 65535 is the smallest count that needs ZIP64 records, and it stays under package_entry_limit.
  for (int i = 0; i < 65535; ++i) many.push_back({"f" + std::to_string(i), ""});
  const Bytes archive = make_packed_zip(many);
  const auto read = read_whole(archive);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->entries.size(), 65535u);
  EXPECT_EQ(read->entries.back().name, "f65534");
}

TEST(ZipFormat, RefusesWhatThePackerDoesNotWrite) {
  // An empty change means that the packed entries themselves are what must be refused.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::function<void(Bytes&)> change;
  };
  // Looks the directory up in the archive at each call, so it must run before a change moves or
  // overwrites the end record.
  const auto directory_field = [](Bytes& archive, std::size_t record_offset) {
    return directory_at(archive) + record_offset;
  };
  const std::vector<Case> cases = {
      {"an archive comment", three_entries,
       [](Bytes& a) {
         // The comment length is the last field of the end record. With three bytes added after
         // it, the record no longer lies in the last 22 bytes and its signature is not found.
         write16(a, a.size() - 2, 3);
         a.insert(a.end(), {'h', 'i', '!'});
       }},
      {"ZIP64 end records where none are needed", three_entries,
       [](Bytes& a) {
         // The classic record pointing to ZIP64 records that our packer would not write for three entries.
         Bytes end(a.end() - 22, a.end());
         a.resize(a.size() - 22);
         const std::uint64_t directory = read32(end, 16), size = read32(end, 12);
         Bytes zip64;
         // Claiming 65535 entries makes append_end_records write the ZIP64 form. The reader
         // follows it and runs out of records after the third.
         append_end_records(zip64, 65535, directory, size);
         a.insert(a.end(), zip64.begin(), zip64.end());
       }},
      {"a directory beyond the archive", three_entries, [](Bytes& a) { write32(a, a.size() - 6, 0x7fffffff); }},
      {"entries that do not tile the archive", three_entries,
       [&](Bytes& a) {
         const std::size_t second = directory_field(a, 46 + 14);  // the second record
         // Byte 42 holds the local header's offset. Written again, the changed record is
         // identical, so the byte comparison passes and the tiling check has to refuse it.
         write32(a, second + 42, read32(a, second + 42) + 1);
       }},
      {"a data descriptor flag", three_entries, [&](Bytes& a) { a[directory_field(a, 8)] |= 0x08; }},
      {"a stored entry", three_entries, [&](Bytes& a) { write16(a, directory_field(a, 10), 0); }},
      {"an extra field", three_entries,
       [&](Bytes& a) {
         const std::size_t record = directory_field(a, 0);
         // The extra length, the four bytes after the name and the directory's size are changed
         // together, so the records still add up and the refusal comes from the comparison with
         // the rewritten directory.
         write16(a, record + 30, 4);
         a.insert(a.begin() + static_cast<std::ptrdiff_t>(record + 46 + 14), {0x99, 0x99, 0, 0});
         write32(a, a.size() - 10, read32(a, a.size() - 10) + 4);  // the directory's size
       }},
      {"the same name twice", {{"a.txt", "one"}, {"a.txt", "two"}}, {}},
      {"the same file by two spellings", {{"a/b.txt", "one"}, {"a//b.txt", "two"}}, {}},
      {"a name that climbs out", {{"../evil.txt", "x"}}, {}},
      {"an absolute name", {{"/etc/evil", "x"}}, {}},
  };
  for (const Case& c : cases) {
    Bytes archive = make_packed_zip(c.entries);
    if (c.change) c.change(archive);
    // Checks that the archive is refused, not for which reason; the label names the case that
    // failed.
    EXPECT_FALSE(read_whole(archive).has_value()) << c.what;
  }
}

TEST(ZipFormat, RefusesTailsThatAreNoArchive) {
  const Bytes archive = make_packed_zip(three_entries);
  EXPECT_FALSE(read_packed_directory(archive, archive.size() - 1).has_value()) << "a tail longer than the archive";
  EXPECT_FALSE(read_packed_directory(ByteView(archive).first(10), 10).has_value()) << "too short to be one";
  // Long enough to hold an end record, so it passes the length checks and is refused for its
  // missing signature.
  const Bytes html = {'<', 'h', 't', 'm', 'l', '>', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  EXPECT_FALSE(read_packed_directory(html, html.size()).has_value());
  EXPECT_FALSE(read_kept_directory(ByteView(archive).last(10)).has_value());
}

}  // namespace
}  // namespace velkin
