/*
 * Tests the record's text, the range arithmetic beneath it, and partials carried from one launch
 * to the next. A block scope plays a launch: leaving it destroys the object, whose destructor
 * writes the record still due, and the next open reads both files back. The spoiling cases change
 * the files between two such launches and expect an empty partial on a new data file.
 */
#include "update/partial_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "release/install_layout.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::read_test_file;
using testing::write_test_file;

// Shared by the tests so that a second open looks for the same two file names as the first.
const std::string digest(64, 'a');

TEST(PartialRecord, ReadsOnlyWhatWeWrite) {
  const std::vector<ByteRange> ranges = {{0, 10}, {20, 30}, {40, 100}};
  const std::string text = render_partial_record(ranges, 100);
  EXPECT_EQ(text, "velkin partial 100\n0 10\n20 30\n40 100\n");
  EXPECT_EQ(parse_partial_record(text, 100), ranges);
  // A heading alone is a valid record: an empty list, not a refusal.
  EXPECT_EQ(parse_partial_record("velkin partial 100\n", 100), std::vector<ByteRange>{});

  for (const char* bad : {
           "",                                    // empty
           "velkin partial 100",                  // cut before its line feed
           "velkin partial 100\n0 10\n20 3",      // cut within a line
           "velkin partial 99\n0 10\n",           // another size
           "velkin partial 100\n0 10\n5 20\n",    // overlapping
           "velkin partial 100\n20 30\n0 10\n",   // out of order
           "velkin partial 100\n0 10\n10 20\n",   // touching: we would have merged them
           "velkin partial 100\n0 101\n",         // beyond the archive
           "velkin partial 100\n10 10\n",         // empty range
           "velkin partial 100\n00 10\n",         // a leading zero
           "velkin partial 100\n-1 10\n",         // a sign
           "velkin partial 100\n0  10\n",         // two spaces
           "velkin partial 100\n0 10 \n",         // trailing space
           "velkin partial 100\n0 99999999999999999999\n",  // beyond 64 bits
           "velkin parcel 100\n",                 // another heading
       }) {
    EXPECT_FALSE(parse_partial_record(bad, 100).has_value()) << bad;
  }
}

TEST(ByteRanges, AddMergesAndMissingComplements) {
  std::vector<ByteRange> ranges;
  add_range(ranges, {10, 20});
  add_range(ranges, {30, 40});
  // Ranges exclude their end, so 10 to 20 and 20 to 25 leave no gap between them and become one.
  add_range(ranges, {20, 25});  // touches the first
  add_range(ranges, {0, 0});    // empty: nothing
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{10, 25}, {30, 40}}));
  // Ends inside 30 to 40, so the merged range must keep the larger end, 40.
  add_range(ranges, {5, 35});   // swallows both
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{5, 40}}));

  const std::vector<ByteRange> held = {{10, 20}, {30, 40}};
  EXPECT_EQ(missing_ranges(held, {0, 50}), (std::vector<ByteRange>{{0, 10}, {20, 30}, {40, 50}}));
  EXPECT_EQ(missing_ranges(held, {12, 18}), std::vector<ByteRange>{});
  // Both ends lie in held ranges, so only the gap between them is missing; `covers` is false below
  // for the same reason.
  EXPECT_EQ(missing_ranges(held, {15, 35}), (std::vector<ByteRange>{{20, 30}}));
  EXPECT_TRUE(covers(held, {30, 40}));
  EXPECT_FALSE(covers(held, {15, 35}));
}

TEST(PartialDownload, KeepsWhatArrivedForTheNextLaunch) {
  const TempFolder temp;
  const fs::path folder = temp / "Downloads";
  {
    auto partial = PartialDownload::open(folder, digest, 1000);
    ASSERT_TRUE(partial.has_value()) << partial.error().message();
    EXPECT_EQ((*partial)->held_bytes(), 0u);
    ASSERT_TRUE((*partial)->keep(100, as_bytes("hello")));
    ASSERT_TRUE((*partial)->keep(500, as_bytes("world")));
    // Arrives after a later piece, yet continues "hello" at 105, so the two must merge into 100 to
    // 106. These few bytes stay far below the record interval, which normally leaves the record to
    // the destructor.
    ASSERT_TRUE((*partial)->keep(105, as_bytes("!")));
  }
  auto again = PartialDownload::open(folder, digest, 1000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->held(), (std::vector<ByteRange>{{100, 106}, {500, 505}}));
  std::string read(6, '\0');
  ASSERT_TRUE((*again)->read(100, std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size())));
  EXPECT_EQ(read, "hello!");
  // Only two bytes fit after 998, and the call refuses all four instead of writing a part.
  EXPECT_FALSE((*again)->keep(998, as_bytes("long"))) << "beyond the archive";

  // Another digest's partial and anything else in the folder go; this one stays.
  write_test_file(folder / partial_data_name(std::string(64, 'b')), "old");
  write_test_file(folder / "stray", "x");
  remove_other_partials(folder, std::vector<std::string>{digest});
  // The two left are the data file and the record of the kept digest.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

  (*again)->discard();
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PartialDownload, StartsAfreshFromAnythingItDidNotWriteItself) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& record)> spoil;
  };
  const std::vector<Case> cases = {
      {"a truncated record", [](auto&, auto& record) { write_test_file(record, "velkin partial 1000\n0 5"); }},
      {"a record claiming more than the file holds",
       [](auto&, auto& record) { write_test_file(record, "velkin partial 1000\n0 2000\n"); }},
      {"ranges out of order", [](auto&, auto& record) { write_test_file(record, "velkin partial 1000\n50 60\n0 5\n"); }},
      {"a data file of another size", [](auto& data, auto&) { fs::resize_file(data, 999); }},
      {"a data file too large for its package", [](auto& data, auto&) { fs::resize_file(data, 5000); }},
      {"a link in the data file's place",
       [](auto& data, auto&) {
         // The link leads to the real data file, with the right size and a matching record, so
         // only the refusal to follow links can reject it.
         fs::rename(data, data.parent_path() / "elsewhere");
         fs::create_symlink(data.parent_path() / "elsewhere", data);
       }},
      {"a FIFO in the record's place",
       [](auto&, auto& record) {
         fs::remove(record);
         // Opening a FIFO for reading normally waits for a writer, so without O_NONBLOCK the next
         // open would hang here instead of failing.
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       }},
      {"a data file linked elsewhere", [](auto& data, auto&) { fs::create_hard_link(data, data.parent_path() / "other"); }},
      {"a record without its data file", [](auto& data, auto&) { fs::remove(data); }},
  };
  for (const Case& c : cases) {
    const TempFolder temp;
    const fs::path folder = temp / "Downloads";
    {
      auto partial = PartialDownload::open(folder, digest, 1000);
      ASSERT_TRUE(partial.has_value());
      // Puts five bytes in the record, so that the zero expected after spoiling shows they were
      // dropped.
      ASSERT_TRUE((*partial)->keep(0, as_bytes("hello")));
    }
    c.spoil(folder / partial_data_name(digest), folder / partial_record_name(digest));
    auto partial = PartialDownload::open(folder, digest, 1000);
    ASSERT_TRUE(partial.has_value()) << c.what;
    EXPECT_EQ((*partial)->held_bytes(), 0u) << c.what;
    struct stat info {};
    // lstat looks at the name itself, so a link left in place would show as a link and not as the
    // file behind it.
    ASSERT_EQ(::lstat((folder / partial_data_name(digest)).c_str(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.what;
    // A count of one shows a newly made file, not the old one still shared with "other".
    EXPECT_EQ(info.st_nlink, 1u) << c.what;
    EXPECT_EQ(info.st_size, 1000) << c.what;
  }
}

TEST(PartialDownload, ReplacesALinkInPlaceOfItsFolder) {
  const TempFolder temp;
  fs::create_directory(temp / "target");
  fs::create_directory_symlink(temp / "target", temp / "Downloads");
  auto partial = PartialDownload::open(temp / "Downloads", digest, 10);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(fs::is_symlink(temp / "Downloads"));
  // The partial is still open with its data file on disk, so an open that had gone through the
  // link would have left that file here.
  EXPECT_TRUE(fs::is_empty(temp / "target"));
}

}  // namespace
}  // namespace velkin
