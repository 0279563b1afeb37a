#include "update/unpack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "support/process.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::read_test_file;
using testing::TempFolder;
using testing::ZipEntry;

// A umask of 0 makes "the default bits of a new file" (0666) distinguishable from any recorded mode.
class ZeroUmask {
 public:
  ZeroUmask() : saved_(::umask(0)) {}
  ~ZeroUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

unsigned permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One stored entry whose headers declare `declared` as its uncompressed size, written by hand because
// no tool writes a lie. Sizes from 0xFFFFFFFF up go into a ZIP64 extra field, as the format asks.
Bytes stored_zip_declaring(std::string_view name, std::string_view data, std::uint64_t declared) {
  const bool zip64 = declared >= 0xFFFFFFFFu;
  Bytes out;
  put(out, 0x04034b50, 4);
  put(out, zip64 ? 45 : 20, 2);
  put(out, 0, 2);  // flags
  put(out, 0, 2);  // stored
  put(out, 0, 2);
  put(out, 0x21, 2);
  put(out, crc32(data), 4);
  put(out, zip64 ? 0xFFFFFFFFu : data.size(), 4);
  put(out, zip64 ? 0xFFFFFFFFu : declared, 4);
  put(out, name.size(), 2);
  put(out, zip64 ? 20 : 0, 2);
  out.insert(out.end(), name.begin(), name.end());
  if (zip64) {
    put(out, 0x0001, 2);
    put(out, 16, 2);
    put(out, declared, 8);
    put(out, data.size(), 8);
  }
  out.insert(out.end(), data.begin(), data.end());
  const std::size_t directory_start = out.size();
  put(out, 0x02014b50, 4);
  put(out, 0x0314, 2);  // made by Unix
  put(out, zip64 ? 45 : 20, 2);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, 0x21, 2);
  put(out, crc32(data), 4);
  put(out, data.size(), 4);
  put(out, zip64 ? 0xFFFFFFFFu : declared, 4);
  put(out, name.size(), 2);
  put(out, zip64 ? 12 : 0, 2);
  put(out, 0, 2);  // comment
  put(out, 0, 2);  // disk
  put(out, 0, 2);  // internal attributes
  put(out, 0100644u << 16, 4);
  put(out, 0, 4);  // local header offset
  out.insert(out.end(), name.begin(), name.end());
  if (zip64) {
    put(out, 0x0001, 2);
    put(out, 8, 2);
    put(out, declared, 8);
  }
  const std::size_t directory_size = out.size() - directory_start;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, directory_size, 4);
  put(out, directory_start, 4);
  put(out, 0, 2);
  return out;
}

TEST(Unpack, WritesFilesAndFoldersByTheNameRules) {
  TempFolder temp;
  const fs::path destination = temp / "dest";
  const std::vector<ZipEntry> entries = {
      {"a/", ""},
      {"a/b.txt", "b", 0100644, true},
      {"c.txt", "c", 0100644, false},
      {"d/e/f.txt", "f"},          // parents made on demand
      {"a\\b", "backslash"},       // a backslash is part of the name
      {"folder\\", ""},            // ... but ends a folder entry
      {"g/./h//i.txt", "i"},       // later "." and empty components drop out
      {".hidden/..dots", "dots"},  // names that merely begin with dots are plain
      {"empty.txt", ""},
  };
  const auto written = unpack_package(make_zip(entries), destination);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 7u);
  EXPECT_EQ(listing(destination),
            (std::vector<std::string>{".hidden/", ".hidden/..dots", "a/", "a/b.txt", "a\\b", "c.txt", "d/", "d/e/",
                                      "d/e/f.txt", "empty.txt", "folder\\/", "g/", "g/h/", "g/h/i.txt"}));
  EXPECT_EQ(read_test_file(destination / "a/b.txt"), "b");
  EXPECT_EQ(read_test_file(destination / "a\\b"), "backslash");
  EXPECT_EQ(read_test_file(destination / "g/h/i.txt"), "i");
}

TEST(Unpack, EmptyArchiveWritesNothing) {
  TempFolder temp;
  Bytes empty_archive = bytes_of("PK\x05\x06");
  empty_archive.resize(22, 0);
  const auto written = unpack_package(empty_archive, temp / "dest");
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 0u);
}

TEST(Unpack, NamesThatLeaveTheDestinationEscape) {
  TempFolder temp;
  const std::string absolute = (temp / "outside.txt").string();
  for (const std::string& name :
       std::vector<std::string>{"../x", absolute, "./x", "a/../../x", "a/..", "..", ".", "./", "a/../b"}) {
    SCOPED_TRACE(name);
    const fs::path destination = temp / "dest";
    const std::vector<ZipEntry> entries = {{"first.txt", "1"}, {name, "escaped"}, {"last.txt", "3"}};
    const auto written = unpack_package(make_zip(entries), destination);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), UpdateError::escape(name));
    EXPECT_EQ(written.error().display(), name + " tried to write outside the folder");
    // The entry before stays, nothing of the escaping entry or the one after was written anywhere.
    EXPECT_EQ(listing(temp.path()), (std::vector<std::string>{"dest/", "dest/first.txt"}));
    fs::remove_all(destination);
  }
}

TEST(Unpack, ConflictsWithWhatIsOnDiskFailWithIo) {
  TempFolder temp;
  const fs::path destination = temp / "dest";
  const std::vector<ZipEntry> file_then_folder = {{"a", "file"}, {"a/b", "below a file"}};
  EXPECT_EQ(unpack_package(make_zip(file_then_folder), destination).error(),
            UpdateError::io("Not a directory (os error 20)"));

  fs::create_directories(destination / "x/keep");
  const std::vector<ZipEntry> file_over_folder = {{"x", "file"}};
  EXPECT_EQ(unpack_package(make_zip(file_over_folder), destination).error(),
            UpdateError::io("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(destination / "x/keep"));

  testing::write_test_file(destination / "old.txt", "old contents that are longer");
  const std::vector<ZipEntry> overwrite = {{"old.txt", "new"}};
  ASSERT_TRUE(unpack_package(make_zip(overwrite), destination).has_value());
  EXPECT_EQ(read_test_file(destination / "old.txt"), "new");
}

// Two files are written at once, yet the order of the archive still decides wherever it shows: the last of
// several entries of one name is the file, a file never races the folder entry above or below it, and of
// two failures the one earlier in the archive is reported. Each case runs many times, as a race would not
// show on every run.
TEST(Unpack, ArchiveOrderHoldsWhileTwoFilesAreWrittenAtOnce) {
  TempFolder temp;
  // Writers of archives refuse a name twice, so the names are made equal afterwards, in the local headers
  // and the directory alike.
  std::vector<ZipEntry> one_name;
  for (int i = 0; i < 64; ++i) one_name.push_back({fmt::format("same-{:02}.txt", i), fmt::format("entry {}", i)});
  Bytes repeated = make_zip(one_name);
  const std::string_view prefix = "same-";
  for (auto at = repeated.begin(); (at = std::search(at, repeated.end(), prefix.begin(), prefix.end())) != repeated.end();) {
    at += static_cast<std::ptrdiff_t>(prefix.size());
    *at++ = 'x';
    *at++ = 'x';
  }
  // A folder entry, a file below it, the folder's name as a file (which must fail on the folder made
  // before it), and files after that.
  const Bytes file_over_folder = make_zip(std::vector<ZipEntry>{
      {"f/", ""}, {"f/inner.txt", "inner"}, {"f", "a file where a folder is"}, {"later.txt", "later"}});
  // Two entries that fail at the same time, each on what stands on the disk: a folder where the first
  // file goes, a file where the second one's folder goes.
  const Bytes two_failures =
      make_zip(std::vector<ZipEntry>{{"folder", "a file where a folder is"}, {"file/below.txt", "under a file"}});
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const fs::path destination = temp / fmt::format("dest-{}", run);
    ASSERT_TRUE(unpack_package(repeated, destination / "repeated").has_value());
    EXPECT_EQ(read_test_file(destination / "repeated/same-xx.txt"), "entry 63");

    const auto over = unpack_package(file_over_folder, destination / "over");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), UpdateError::io("Is a directory (os error 21)"));
    EXPECT_EQ(read_test_file(destination / "over/f/inner.txt"), "inner");

    fs::create_directories(destination / "failures/folder/keep");
    testing::write_test_file(destination / "failures/file", "a file");
    const auto failed = unpack_package(two_failures, destination / "failures");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), UpdateError::io("Is a directory (os error 21)"));
  }
}

// Links below the destination were not made by us (we never create any); whatever put them there, an
// archive must not be able to write through them.
TEST(Unpack, ReplacesLinksInsteadOfWritingThroughThem) {
  TempFolder temp;
  const fs::path destination = temp / "dest";
  testing::write_test_file(temp / "outside/target.txt", "untouched");
  fs::create_directories(destination);
  fs::create_directory_symlink(temp / "outside", destination / "linked-folder");
  fs::create_symlink(temp / "outside/target.txt", destination / "linked-file");
  // A hard link is another name of the same file: writing in place would change the outside file too.
  fs::create_hard_link(temp / "outside/target.txt", destination / "hard-link");

  const std::vector<ZipEntry> entries = {
      {"linked-folder/target.txt", "through the folder link"},
      {"linked-file", "through the file link"},
      {"hard-link", "through the hard link"},
  };
  const auto written = unpack_package(make_zip(entries), destination);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(read_test_file(temp / "outside/target.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(destination / "linked-folder"));
  EXPECT_FALSE(fs::is_symlink(destination / "linked-file"));
  EXPECT_EQ(read_test_file(destination / "linked-folder/target.txt"), "through the folder link");
  EXPECT_EQ(read_test_file(destination / "linked-file"), "through the file link");
  EXPECT_EQ(read_test_file(destination / "hard-link"), "through the hard link");

  // The destination itself may be a link: an install root on another disk is ordinary.
  fs::create_directory_symlink(temp / "outside", temp / "linked-destination");
  ASSERT_TRUE(unpack_package(make_zip(entries), temp / "linked-destination").has_value());
  EXPECT_EQ(read_test_file(temp / "outside/linked-file"), "through the file link");
}

TEST(Unpack, DamagedArchivesFailBeforeWriting) {
  TempFolder temp;
  const fs::path destination = temp / "dest";

  for (const Bytes& not_zip : {bytes_of("<html><body>502 Bad Gateway</body></html>"), Bytes{}}) {
    const auto result = unpack_package(not_zip, destination);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateError::Kind::Unpack);
    EXPECT_EQ(result.error().display(), "could not unpack the archive: Not a zip archive");
  }

  const std::string data = "stored data whose check sum will not match";
  const std::vector<ZipEntry> stored = {{"bad.txt", data, 0100644, false}};
  Bytes archive = make_zip(stored);
  const auto at = std::search(archive.begin(), archive.end(), data.begin(), data.end());
  ASSERT_NE(at, archive.end());
  *at ^= 0x20;
  const auto result = unpack_package(archive, destination);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::io("bad.txt: CRC error"));
  EXPECT_FALSE(fs::exists(destination / "bad.txt"));
}

TEST(Unpack, DeclaredSizeThatLiesFailsWithoutReservingIt) {
  TempFolder temp;
  const std::string data = "twenty bytes of data";
  // Smaller (the data would be cut), larger (it would be padded), and far beyond any memory, the last one
  // without the limits on what a package may unpack to, which refuse it before its entry is looked at.
  const UnpackLimits unlimited{UINT64_MAX, UINT64_MAX, UINT64_MAX};
  for (const std::uint64_t declared : {std::uint64_t{5}, std::uint64_t{4096}, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(declared);
    const auto result = unpack_package(stored_zip_declaring("lie.txt", data, declared), temp / "dest", unlimited);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateError::Kind::Io);
    EXPECT_TRUE(result.error().text.starts_with("lie.txt: ")) << result.error().text;
    EXPECT_FALSE(fs::exists(temp / "dest/lie.txt"));
  }
  const auto refused = unpack_package(stored_zip_declaring("lie.txt", data, std::uint64_t{1} << 62), temp / "dest");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Unpack);
  EXPECT_TRUE(refused.error().text.starts_with("the archive: its entries declare more than")) << refused.error().text;
  // The same hand-made archive with the true size unpacks, so the failures above are the lie's.
  const auto honest = unpack_package(stored_zip_declaring("lie.txt", data, data.size()), temp / "dest");
  ASSERT_TRUE(honest.has_value()) << honest.error().display();
  EXPECT_EQ(read_test_file(temp / "dest/lie.txt"), data);
}

// A few kilobytes of Deflate can stand for gigabytes: inflating stops one byte past the declared size.
TEST(Unpack, InflatingStopsOnceAnEntryOutgrowsItsDeclaredSize) {
  TempFolder temp;
  Bytes archive = make_zip(std::vector<ZipEntry>{{"bomb.bin", std::string(std::size_t{16} << 20, '\0')}});
  // Declare 10 bytes in the local header (offset 22) and in the central directory record (offset 24).
  const auto declare_ten = [&](std::size_t at) {
    std::fill_n(archive.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    archive[at] = 10;
  };
  declare_ten(22);
  const std::array<std::uint8_t, 4> central{0x50, 0x4b, 0x01, 0x02};
  const auto record = std::search(archive.begin(), archive.end(), central.begin(), central.end());
  ASSERT_NE(record, archive.end());
  declare_ten(static_cast<std::size_t>(record - archive.begin()) + 24);

  const auto result = unpack_package(archive, temp / "dest");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::io("bomb.bin: the entry holds more than the 10 bytes it declares"));
  EXPECT_FALSE(fs::exists(temp / "dest/bomb.bin"));
}

// Two directory records that point at one local header: unpacking such an archive wrote the same data
// once per record, so a few kilobytes could fill a disk. The second record is a copy of the first under
// another name of the same length.
Bytes with_second_record_for_the_same_data(Bytes archive, std::string_view first, std::string_view second) {
  const std::array<std::uint8_t, 4> central{0x50, 0x4b, 0x01, 0x02};
  const auto record = std::search(archive.begin(), archive.end(), central.begin(), central.end());
  EXPECT_NE(record, archive.end());
  const auto at = static_cast<std::size_t>(record - archive.begin());
  const auto field = [&](std::size_t offset) { return archive[at + offset] | (archive[at + offset + 1] << 8); };
  const std::size_t length = 46 + field(28) + field(30) + field(32);
  Bytes copy(archive.begin() + static_cast<std::ptrdiff_t>(at),
             archive.begin() + static_cast<std::ptrdiff_t>(at + length));
  const auto name = std::search(copy.begin(), copy.end(), first.begin(), first.end());
  EXPECT_NE(name, copy.end());
  std::copy(second.begin(), second.end(), name);
  archive.insert(archive.begin() + static_cast<std::ptrdiff_t>(at + length), copy.begin(), copy.end());
  // The end record: one more entry on this disk and in all, a longer directory.
  const std::size_t end = archive.size() - 22;
  for (const std::size_t count_at : {end + 8, end + 10}) archive[count_at] += 1;
  const std::uint32_t size = archive[end + 12] | (archive[end + 13] << 8) | (archive[end + 14] << 16);
  const std::uint32_t grown = size + static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) archive[end + 12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(grown >> (8 * i));
  return archive;
}

TEST(Unpack, EntriesThatShareTheirDataAreRefusedBeforeWriting) {
  TempFolder temp;
  for (const bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    const std::vector<ZipEntry> entries = {{"a.txt", std::string(4096, 'x'), 0100644, deflate}};
    const Bytes shared = with_second_record_for_the_same_data(make_zip(entries), "a.txt", "b.txt");
    const auto result = unpack_package(shared, temp / "dest");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdateError::unpack("b.txt: its data overlaps another entry's"));
    EXPECT_FALSE(fs::exists(temp / "dest/a.txt"));
    EXPECT_FALSE(fs::exists(temp / "dest/b.txt"));
  }
}

// A package may unpack to at most so many entries and bytes, read from its directory before anything is
// written; here with small limits, so that small honest archives reach them.
TEST(Unpack, ArchivesBeyondTheLimitsAreRefusedBeforeWriting) {
  TempFolder temp;
  const std::vector<ZipEntry> entries = {{"first.txt", "written first"},
                                         {"folder/", ""},
                                         {"folder/zeros.bin", std::string(100 * 1024, '\0')},
                                         {"more-zeros.bin", std::string(60 * 1024, '\0')}};
  const Bytes archive = make_zip(entries);
  const std::uint64_t declared = 13 + 100 * 1024 + 60 * 1024;
  struct Case {
    std::string name;
    UnpackLimits limits;
    std::string refusal;  // empty: unpacked
  };
  const std::vector<Case> cases{
      {"within every limit", {4, declared, 1100}, ""},
      {"one entry too many", {3, declared, 1100}, "the archive: it holds 4 entries, more than the 3 a package may hold"},
      {"one byte too many", {4, declared - 1, 1100},
       fmt::format("the archive: its entries declare more than the {} bytes it may unpack to", declared - 1)},
      {"more than the ratio to the archive allows", {4, UINT64_MAX, 10},
       fmt::format("the archive: its entries declare more than the {} bytes it may unpack to", archive.size() * 10)},
  };
  ASSERT_GT(declared, archive.size() * 10) << "the zeros compress well";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = temp / c.name;
    const auto result = unpack_package(archive, destination, c.limits);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(*result, 3u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), UpdateError::unpack(c.refusal));
      EXPECT_FALSE(fs::exists(destination / "first.txt"));
    }
  }
}

TEST(Unpack, BytesAllowedAreTheLesserOfTheCapAndTheRatio) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  EXPECT_EQ(unpacked_bytes_allowed(0), 0u);
  EXPECT_EQ(unpacked_bytes_allowed(1 << 20), std::uint64_t{1100} << 20);
  EXPECT_EQ(unpacked_bytes_allowed(59 << 20), std::uint64_t{59 * 1100} << 20);
  EXPECT_EQ(unpacked_bytes_allowed(60 << 20), 64 * GiB);
  EXPECT_EQ(unpacked_bytes_allowed(512 << 20), 64 * GiB);
  EXPECT_EQ(unpacked_bytes_allowed(UINT64_MAX), 64 * GiB);
  EXPECT_EQ(unpacked_bytes_allowed(UINT64_MAX, {1, UINT64_MAX, 1100}), UINT64_MAX);
}

// Entries beyond 32 MiB are inflated piece by piece into their file instead of into memory whole; the
// same size rules hold there, and a refused entry leaves no file behind.
TEST(Unpack, LargeEntriesAreStreamedWithTheSameSizeRules) {
  TempFolder temp;
  const std::size_t size = std::size_t{40} << 20;
  std::string contents(size, '\0');
  for (std::size_t i = 0; i < size; i += 4096) contents[i] = static_cast<char>(i >> 12);
  Bytes archive = make_zip(std::vector<ZipEntry>{{"large.bin", contents}});
  const auto result = unpack_package(archive, temp / "dest");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(read_test_file(temp / "dest/large.bin") == contents);

  // Declare 1 MiB less in both headers: the entry holds more than it says.
  const std::uint32_t smaller = static_cast<std::uint32_t>(size - (1u << 20));
  const std::array<std::uint8_t, 4> central{0x50, 0x4b, 0x01, 0x02};
  const auto record = std::search(archive.begin(), archive.end(), central.begin(), central.end());
  ASSERT_NE(record, archive.end());
  for (const std::size_t at : {std::size_t{22}, static_cast<std::size_t>(record - archive.begin()) + 24}) {
    for (int i = 0; i < 4; ++i) archive[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(smaller >> (8 * i));
  }
  const auto lie = unpack_package(archive, temp / "lie");
  ASSERT_FALSE(lie.has_value());
  EXPECT_EQ(lie.error(), UpdateError::io(fmt::format("large.bin: the entry holds more than the {} bytes it declares", smaller)));
  EXPECT_FALSE(fs::exists(temp / "lie/large.bin"));
}

// Restored modes pass through the umask like every file we make: an archive cannot make a file that
// other users may change. A read-only executable can still be unpacked over.
TEST(Unpack, RestoredModesPassThroughTheUmask) {
  TempFolder temp;
  const mode_t saved = ::umask(027);
  const std::vector<ZipEntry> entries = {
      {"open.sh", "x", 0100777}, {"plain.txt", "p", 0100666}, {"ro.sh", "r", 0100555}};
  const auto first = unpack_package(make_zip(entries), temp / "dest");
  const auto second = unpack_package(make_zip(entries), temp / "dest");
  ::umask(saved);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(permissions(temp / "dest/open.sh"), 0750u);
  EXPECT_EQ(permissions(temp / "dest/plain.txt"), 0640u);
  EXPECT_EQ(permissions(temp / "dest/ro.sh"), 0550u);
}

TEST(Unpack, ArchivesFromPythonKeepTheirModes) {
  if (!testing::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder temp;
  const fs::path archive = temp / "python.zip";
  const char* script = R"(
import sys, zipfile
def add(zf, name, data, system, attributes, method):
    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
    info.create_system = system
    info.external_attr = attributes
    info.compress_type = method
    zf.writestr(info, data)
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    add(zf, "bin/run.sh", "#!/bin/sh\n" * 100, 3, 0o100755 << 16, zipfile.ZIP_DEFLATED)
    add(zf, "data/plain.txt", "plain", 3, 0o100644 << 16, zipfile.ZIP_STORED)
    add(zf, "dos/", "", 0, 0x10, zipfile.ZIP_STORED)
    add(zf, "dos/tool.exe", "tool", 0, 0x20, zipfile.ZIP_DEFLATED)
    add(zf, "dos/readonly.txt", "read only", 0, 0x01, zipfile.ZIP_STORED)
)";
  const auto made = testing::run_process({"python3", "-c", script, archive.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  ZeroUmask umask;
  const fs::path destination = temp / "dest";
  const auto written = unpack_package(read_file(archive).value(), destination);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 4u);
  EXPECT_EQ(read_test_file(destination / "bin/run.sh").size(), 1000u);
  EXPECT_EQ(permissions(destination / "bin/run.sh"), 0755u);
  EXPECT_EQ(permissions(destination / "data/plain.txt"), 0666u);
  EXPECT_TRUE(fs::is_directory(destination / "dos"));
  EXPECT_EQ(permissions(destination / "dos/tool.exe"), 0666u);
  EXPECT_EQ(permissions(destination / "dos/readonly.txt"), 0666u);
}

TEST(Unpack, ArchivesFromInfoZipKeepTheirModes) {
  if (!testing::have_program("zip")) GTEST_SKIP() << "zip is not installed";
  TempFolder temp;
  testing::write_test_file(temp / "src/tool.sh", "#!/bin/sh\necho tool\n");
  testing::write_test_file(temp / "src/notes.txt", std::string(3000, 'n'));
  testing::write_test_file(temp / "src/sub/deep.txt", "deep");
  fs::permissions(temp / "src/tool.sh", fs::perms(0750));
  fs::permissions(temp / "src/notes.txt", fs::perms(0640));
  testing::ProcessOptions options;
  options.working_folder = temp / "src";
  const auto made = testing::run_process({"zip", "-q", "-r", "../info.zip", "."}, options);
  ASSERT_EQ(made.status, 0) << made.err;

  ZeroUmask umask;
  const fs::path destination = temp / "dest";
  const auto written = unpack_package(read_file(temp / "info.zip").value(), destination);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(read_test_file(destination / "notes.txt"), std::string(3000, 'n'));
  EXPECT_EQ(read_test_file(destination / "sub/deep.txt"), "deep");
  EXPECT_EQ(permissions(destination / "tool.sh"), 0750u);
  EXPECT_EQ(permissions(destination / "notes.txt"), 0666u);
}

}  // namespace
}  // namespace velkin
