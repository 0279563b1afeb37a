/*
 * Tests the archives that ZipWriter builds in two ways. raw_entries reads header fields straight
 * from the bytes at their fixed offsets, which shows values a reader would hide, and
 * open_with_libzip checks that an independent reader accepts the archive and gets the data back.
 * Limits too large to build in memory are tested through refusal or on single directory records.
 */
#include "tools/zip_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

namespace velkin {
namespace {

// Reads a little-endian number by starting at its last, most significant byte: the bytes 50 4b 05
// 06 give 0x06054b50.
std::uint32_t le(ByteView bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The header fields that the entry options fix, as both the local and the central header record them.
struct RawEntry {
  std::string name;
  std::uint32_t made_by, needed, flags, method, time, date, local_extra, central_extra, comment, internal, external;
  // The local header repeats these fields, and a reader may trust either copy, so the tests
  // compare both. The attributes and the comment exist only in the central record.
  std::uint32_t local_needed, local_flags, local_method, local_time, local_date;
  std::uint32_t crc, local_crc, compressed, local_compressed;
};

// Walks the central directory from the classic end record, and the local header each record points to.
std::vector<RawEntry> raw_entries(ByteView zip) {
  // Without an archive comment the end record is exactly the last 22 bytes, so no search is
  // needed. The two checks below confirm that. The count and offset are the classic fields, so
  // this does not suit ZIP64 archives.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(le(zip, end, 4), 0x06054b50u);
  EXPECT_EQ(le(zip, end + 20, 2), 0u) << "archive comment";
  std::size_t at = le(zip, end + 16, 4);
  std::vector<RawEntry> entries;
  for (std::uint32_t i = 0; i < le(zip, end + 10, 2); ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    RawEntry e{};
    const std::uint32_t name_length = le(zip, at + 28, 2);
    e.name.assign(reinterpret_cast<const char*>(zip.data() + at + 46), name_length);
    e.made_by = le(zip, at + 4, 2);
    e.needed = le(zip, at + 6, 2);
    e.flags = le(zip, at + 8, 2);
    e.method = le(zip, at + 10, 2);
    e.time = le(zip, at + 12, 2);
    e.date = le(zip, at + 14, 2);
    e.crc = le(zip, at + 16, 4);
    e.compressed = le(zip, at + 20, 4);
    e.central_extra = le(zip, at + 30, 2);
    e.comment = le(zip, at + 32, 2);
    e.internal = le(zip, at + 36, 2);
    e.external = le(zip, at + 38, 4);
    const std::size_t local = le(zip, at + 42, 4);
    EXPECT_EQ(le(zip, local, 4), 0x04034b50u);
    e.local_needed = le(zip, local + 4, 2);
    e.local_flags = le(zip, local + 6, 2);
    e.local_method = le(zip, local + 8, 2);
    e.local_time = le(zip, local + 10, 2);
    e.local_date = le(zip, local + 12, 2);
    e.local_crc = le(zip, local + 14, 4);
    e.local_compressed = le(zip, local + 18, 4);
    e.local_extra = le(zip, local + 28, 2);
    entries.push_back(e);
    // A central record is 46 fixed bytes followed by name, extra field and comment: for a.txt
    // without the other two, the next record starts 51 bytes on.
    at += 46 + name_length + e.central_extra + e.comment;
  }
  return entries;
}

struct Archive {
  std::unique_ptr<zip_t, decltype(&zip_discard)> handle{nullptr, &zip_discard};
};

// Opens the archive with libzip, the reader the installer unpacks with.
Archive open_with_libzip(ByteView zip) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller, so they must outlive the returned Archive.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  Archive archive;
  // ZIP_CHECKCONS adds stricter consistency checks and makes the open fail when the headers
  // disagree.
  archive.handle.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  // A successful open takes over the source; after a failed one it still belongs to the caller.
  if (!archive.handle) zip_source_free(source);
  return archive;
}

std::string entry_data(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  EXPECT_EQ(zip_stat_index(archive, index, 0, &stat), 0);
  std::string data(stat.size, '\0');
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  EXPECT_NE(file, nullptr);
  // EXPECT does not leave the function, so a null file must be stopped here before it is read.
  if (file == nullptr) return {};
  EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
  EXPECT_EQ(zip_fclose(file), 0) << "CRC or stream error";
  return data;
}

ByteBuffer build(const std::vector<std::pair<std::string, std::string>>& files, std::uint32_t mode = regular_file_mode) {
  auto writer = ZipWriter::create();
  EXPECT_TRUE(writer.has_value());
  for (const auto& [name, data] : files) EXPECT_TRUE(writer->add(name, as_bytes(data), mode).has_value());
  auto archive = std::move(*writer).finish();
  EXPECT_TRUE(archive.has_value());
  return std::move(*archive);
}

TEST(ZipWriter, EveryEntryCarriesTheFixedOptionsAndReadsBack) {
  std::string large;
  // Only 97 different lines repeat over 20000, so the text compresses well; the test later asks
  // for less than a tenth of its size.
  for (int i = 0; i < 20000; ++i) large += "vertex " + std::to_string(i % 97) + "\n";
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.txt", "hello"}, {"sub/\xc3\xa9t\xc3\xa9.txt", "accent"}, {"empty", ""}, {"big/model.obj", large}};
  const ByteBuffer zip = build(files);

  const auto raw = raw_entries(zip.view());
  ASSERT_EQ(raw.size(), files.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const RawEntry& e = raw[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, files[i].first);
    // Bit 11 marks the name as UTF-8. Only the second name goes beyond ASCII, so only index 1
    // carries it.
    const std::uint32_t utf8 = i == 1 ? 0x0800 : 0;
    // The high byte 3 stands for Unix, which gives the external attributes their meaning as a file
    // mode; the low byte 20 is version 2.0 of the format.
    EXPECT_EQ(e.made_by, 3u << 8 | 20u);
    EXPECT_EQ(e.needed, 20u);
    EXPECT_EQ(e.local_needed, 20u);
    EXPECT_EQ(e.flags, utf8);  // bit 3 (data descriptor) never set
    EXPECT_EQ(e.local_flags, utf8);
    // Method 8 is deflate, expected even for the empty entry.
    EXPECT_EQ(e.method, 8u);
    EXPECT_EQ(e.local_method, 8u);
    EXPECT_EQ(e.time, 0u);
    EXPECT_EQ(e.local_time, 0u);
    // A DOS date packs the day into the low 5 bits, then the month, then the years since 1980:
    // 0x21 is 1 << 5 | 1, the first of January 1980.
    EXPECT_EQ(e.date, 0x21u);
    EXPECT_EQ(e.local_date, 0x21u);
    EXPECT_EQ(e.local_crc, e.crc);
    EXPECT_EQ(e.local_compressed, e.compressed);
    EXPECT_EQ(e.local_extra, 0u);
    EXPECT_EQ(e.central_extra, 0u);
    EXPECT_EQ(e.comment, 0u);
    EXPECT_EQ(e.internal, 0u);
    // The upper 16 bits hold the Unix mode, here a regular file with permissions 644.
    EXPECT_EQ(e.external, 0100644u << 16);
  }
  EXPECT_LT(raw[3].compressed, large.size() / 10);

  Archive archive = open_with_libzip(zip.view());
  ASSERT_TRUE(archive.handle);
  ASSERT_EQ(zip_get_num_entries(archive.handle.get(), 0), static_cast<zip_int64_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_STREQ(zip_get_name(archive.handle.get(), i, ZIP_FL_ENC_GUESS), files[i].first.c_str());
    EXPECT_EQ(entry_data(archive.handle.get(), i), files[i].second);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(archive.handle.get(), i, 0, &system, &attributes), 0);
    EXPECT_EQ(system, ZIP_OPSYS_UNIX);
  }
}

TEST(ZipWriter, RecordsTheModeItIsGiven) {
  // The literal is split because the E would otherwise be read as another digit of the hex escape.
  const auto raw = raw_entries(build({{"VelkinPlayerBeta", "\x7f" "ELF"}}, executable_file_mode).view());
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].external, 0100755u << 16);
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsJustTheEndRecord) {
  const ByteBuffer zip = build({});
  ASSERT_EQ(zip.size(), 22u);
  Archive archive = open_with_libzip(zip.view());
  ASSERT_TRUE(archive.handle);
  EXPECT_EQ(zip_get_num_entries(archive.handle.get(), 0), 0);
}

TEST(ZipWriter, RefusesAnEntryOfFourGibibytes) {
  // Address space only: the size is checked before a byte is read.
  const std::size_t size = std::size_t{1} << 32;
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer.has_value());
  const auto added = writer->add("huge.bin", ByteView(static_cast<const std::uint8_t*>(region), size));
  ::munmap(region, size);
  // The region is unmapped before the assertions, so a failing one cannot leave it behind.
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "huge.bin is 4 GiB or larger, too large for an archive entry");
  // The refused entry left nothing in the archive, which is still the bare end record.
  EXPECT_EQ(std::move(*writer).finish()->size(), 22u);
}

TEST(ZipWriter, MoreEntriesThanTheClassicEndRecordCountsUseZip64) {
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer.has_value());
  // The classic end record counts entries in 16 bits, at most 65535, so 70000 needs the ZIP64
  // record.
  constexpr int count = 70000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(writer->add(std::to_string(i), as_bytes(std::to_string(i))).has_value());
  const ByteBuffer zip = *std::move(*writer).finish();
  Archive archive = open_with_libzip(zip.view());
  ASSERT_TRUE(archive.handle);
  ASSERT_EQ(zip_get_num_entries(archive.handle.get(), 0), count);
  // Each entry holds its own number, so the last one shows that name and data still belong
  // together past the 16-bit limit.
  EXPECT_STREQ(zip_get_name(archive.handle.get(), count - 1, 0), "69999");
  EXPECT_EQ(entry_data(archive.handle.get(), count - 1), "69999");
}

TEST(ZipWriter, ALocalHeaderBeyondFourGibibytesIsAddressedThroughZip64) {
  // Records are built directly, since an archive with such offsets would need over 4 GiB of
  // memory. 0xfffffffe is the largest offset that the 32-bit field can hold, as 0xffffffff is
  // reserved.
  Bytes near, far;
  append_central_record(near, {"a", 1, 2, 3, 0xfffffffe, regular_file_mode});
  append_central_record(far, {"a", 1, 2, 3, 0x140000000, regular_file_mode});
  EXPECT_EQ(near.size(), 47u);
  EXPECT_EQ(le(near, 30, 2), 0u);
  EXPECT_EQ(le(near, 42, 4), 0xfffffffeu);

  // The extra field adds 12 bytes: 2 for the tag, 2 for the length and 8 for the offset.
  ASSERT_EQ(far.size(), 47u + 12u);
  EXPECT_EQ(le(far, 6, 2), 45u) << "version needed for ZIP64";
  EXPECT_EQ(le(far, 30, 2), 12u);
  EXPECT_EQ(le(far, 42, 4), 0xffffffffu);
  EXPECT_EQ(le(far, 47, 2), 1u) << "ZIP64 extra field tag";
  EXPECT_EQ(le(far, 49, 2), 8u);
  // The 64-bit offset is read in two halves, low one first: 0x140000000 gives 0x40000000 and then
  // 1.
  EXPECT_EQ(le(far, 51, 4), 0x40000000u);
  EXPECT_EQ(le(far, 55, 4), 1u);
}

}  // namespace
}  // namespace velkin
