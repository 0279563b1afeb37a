/*
 * Packs small temporary trees with the functions of tools/pack.hpp and checks the archives and
 * manifests that come out. read_zip unpacks an archive through libzip into plain ZipItem values,
 * so that whole archives compare with ==. The ZipFolder and PackSources tests look at single
 * archives, the PackChannel tests at the release folder of one channel, and the PackMode test at
 * whole release trees compared byte for byte. Directory listing order is unspecified, so a test
 * either sorts what it read or derives the expected order from the same listing.
 */
#include "tools/pack.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

// Tests write expected items as {name, mode, data}, so the order of the fields matters. The
// defaulted == compares all three, which lets a single EXPECT_EQ on vectors cover names,
// permissions and contents.
struct ZipItem {
  std::string name;  // as stored, without conversion
  // The Unix file mode with its type bits, as read_zip shifts it out of the external attributes:
  // 0100644 is a regular file with permissions 0644.
  std::uint32_t mode = 0;
  std::string data;
  friend bool operator==(const ZipItem&, const ZipItem&) = default;
};

// Copies every entry out, so the result does not depend on `zip` after the call. Bytes that do not
// open as an archive add a test failure and give an empty vector, so an archive without entries
// can still be told from a broken one.
std::vector<ZipItem> read_zip(ByteView zip) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The source refers to the caller's bytes, which must
  // stay alive until the archive is discarded at the end of this function.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  // Opening hands the source over to the archive only on success. After a failure it still belongs
  // to this function, hence the zip_source_free in the branch below and nowhere else. zip_discard
  // closes without trying to write changes.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open_from_source(source, ZIP_RDONLY, &error), &zip_discard);
  if (!archive) {
    zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive";
    return {};
  }
  std::vector<ZipItem> items;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    ZipItem item;
    // The raw flag returns the stored bytes. Without it libzip may convert a name it takes for
    // another encoding, and a wrongly encoded name could look right to the tests.
    item.name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    zip_uint8_t system = 0;
    zip_file_get_external_attributes(archive.get(), i, 0, &system, &item.mode);
    // The upper 16 bits of the attributes hold the Unix mode: 0x81A40000 becomes 0x81A4, which is
    // 0100644.
    item.mode >>= 16;
    zip_stat_t stat;
    zip_stat_index(archive.get(), i, 0, &stat);
    item.data.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive.get(), i, 0);
    zip_fread(file, item.data.data(), item.data.size());
    EXPECT_EQ(zip_fclose(file), 0);
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> names_of(const std::vector<ZipItem>& items) {
  std::vector<std::string> names;
  for (const ZipItem& item : items) names.push_back(item.name);
  return names;
}

// The documented order, stated recursively: a folder's files in listing order, then its sub-folders'
// entries, the last listed sub-folder first.
void documented_order(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  // Sub-folders wait here until the listing ends, so that all files of a folder come before
  // anything deeper. A folder without files below it adds nothing to `out`.
  std::vector<std::string> subfolders;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (item.is_directory()) {
      subfolders.push_back(name);
    } else {
      out.push_back(prefix + name);
    }
  }
  // If the root lists x, z, q, m in that order, the output goes on with m/7.txt, m/n/8.txt,
  // q/r/s/6.txt, then z and last x. The prefix is either empty or ends in a slash, so names join
  // without a check.
  for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) documented_order(folder / *sub, prefix + *sub + "/", out);
}

// The expected names come from documented_order walking the same unchanged tree, because a fixed
// list would hold only on a file system that happens to list in that order.
TEST(ZipFolder, RootFilesFirstThenDepthFirstMostRecentlyFoundFolderFirst) {
  testing::TempFolder root;
  for (const char* file : {"a.txt", "b.txt", "x/1.txt", "x/y/2.txt", "x/y/3.txt", "z/4.txt", "z/w/5.txt", "q/r/s/6.txt",
                           "m/7.txt", "m/n/8.txt"}) {
    // Each file contains its own relative path, so the later comparison of data with name shows
    // that no entry received another file's bytes.
    testing::write_test_file(root / file, file);
  }
  fs::create_directories(root / "empty/inner");

  const auto zip = zip_folder(root.path());
  ASSERT_TRUE(zip.has_value()) << zip.error().display();
  const auto items = read_zip(zip->view());
  std::vector<std::string> expected;
  documented_order(root.path(), "", expected);
  EXPECT_EQ(names_of(items), expected);
  // Ten files were written. The count also shows that empty/inner left no folder entry, and it
  // stops the test from passing on two empty lists.
  ASSERT_EQ(items.size(), 10u);
  for (const ZipItem& item : items) {
    EXPECT_EQ(item.data, item.name);
    EXPECT_EQ(item.mode, 0100644u);
  }
}

// Three conversions in one tree: a backslash inside a file name is stored as a slash, a byte that
// is not UTF-8 becomes U+FFFD (ef bf bd), and valid UTF-8 stays as it is.
TEST(ZipFolder, NamesAreUtf8WithForwardSlashes) {
  testing::TempFolder root;
  testing::write_test_file(root / "dir/back\\slash.txt", "1");
  testing::write_test_file(root / "bad\xff.txt", "2");
  testing::write_test_file(root / "d\xc3\xa9j\xc3\xa0.txt", "3");
  const auto zip = zip_folder(root.path());
  ASSERT_TRUE(zip.has_value()) << zip.error().display();
  auto names = names_of(read_zip(zip->view()));
  // std::string orders by unsigned byte values, so the name with 0xc3 after its "d" sorts behind
  // "dir/".
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"bad\xef\xbf\xbd.txt", "dir/back/slash.txt", "d\xc3\xa9j\xc3\xa0.txt"}));
}

// The rule under test concerns containment, not repetition: a link fails if it leads to a folder
// it lies in, while a folder reached by several separate paths is packed once for each path.
TEST(ZipFolder, SymbolicLinksAreFollowedButNeverRoundALoop) {
  // Targets are relative to the folder that holds the link. For sub/deeper/up, "../.." is
  // therefore the root itself, and for sub/here, "." is sub.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link path below the root, target
    std::string error;                                       // empty: packing succeeds
  };
  testing::TempFolder base;
  const fs::path root = base / "root";
  const std::vector<Case> cases{
      {"link to a parent", {{"sub/deeper/up", "../.."}}, (root / "sub/deeper/up").string() + " leads back to a folder that contains it"},
      {"link to itself", {{"sub/here", "."}}, (root / "sub/here").string() + " leads back to a folder that contains it"},
      {"two links to one folder", {{"l1", "sub"}, {"l2", "sub"}}, ""},
      {"dangling link", {{"gone", "nowhere"}}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is rebuilt for each case, since a link left from the case before would change the
    // outcome.
    fs::remove_all(root);
    testing::write_test_file(root / "sub/deeper/file.txt", "x");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, root / link);
    const auto zip = zip_folder(root);
    if (c.error.empty()) {
      ASSERT_TRUE(zip.has_value()) << zip.error().display();
      auto names = names_of(read_zip(zip->view()));
      std::ranges::sort(names);
      // The one real file appears three times, under the name of each link and under its own
      // folder.
      EXPECT_EQ(names, (std::vector<std::string>{"l1/deeper/file.txt", "l2/deeper/file.txt", "sub/deeper/file.txt"}));
    } else {
      ASSERT_FALSE(zip.has_value());
      EXPECT_EQ(zip.error(), PackError::io(c.error));
    }
  }
}

// A tree of folders alone has nothing to store. The emptiness check is meaningful because read_zip
// reports a failure of its own when the bytes are no archive.
TEST(ZipFolder, EmptyFolderGivesAValidArchiveWithoutEntries) {
  testing::TempFolder root;
  fs::create_directories(root / "only/folders");
  const auto zip = zip_folder(root.path());
  ASSERT_TRUE(zip.has_value());
  EXPECT_TRUE(read_zip(zip->view()).empty());
}

// A source of the wrong kind counts as missing too: a file given where a folder is wanted, and a
// folder given where a file is wanted.
TEST(PackSources, MissingSourcesNameTheirPath) {
  testing::TempFolder folder;
  testing::write_test_file(folder / "file", "x");
  fs::create_directories(folder / "dir");
  const auto no_root = zip_folder(folder / "absent");
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().display(), (folder / "absent").string() + " is not there");
  EXPECT_EQ(zip_folder(folder / "file").error(), PackError::missing(folder / "file"));
  EXPECT_EQ(zip_single_file(folder / "dir", "dir").error(), PackError::missing(folder / "dir"));
  EXPECT_EQ(zip_single_file(folder / "absent", "absent").error(), PackError::missing(folder / "absent"));
}

// The link is followed for the contents, while the entry's name comes from the argument and not
// from the link or its target.
TEST(PackSources, SingleFileIsOneEntryWithTheGivenNameAndMode) {
  testing::TempFolder folder;
  // The literal is split because a hex escape takes in every hex digit after it, and the E of ELF
  // would otherwise become part of the escape.
  testing::write_test_file(folder / "build/VelkinStudio", "\x7f" "ELF studio");
  fs::create_symlink("build/VelkinStudio", folder / "link");
  const auto zip = zip_single_file(folder / "link", "VelkinStudio", executable_file_mode);
  ASSERT_TRUE(zip.has_value()) << zip.error().display();
  EXPECT_EQ(read_zip(zip->view()), (std::vector<ZipItem>{{"VelkinStudio", 0100755, "\x7f" "ELF studio"}}));
}

// Executables of both families and an asset folder without shaders.
void make_inputs(const fs::path& base) {
  // The contents begin with the family's name, so a test can tell from an archive's data which of
  // the two folders was packed.
  for (const char* name : {"VelkinBootstrapper", "VelkinPlayerBeta", "VelkinStudio", "VelkinGvx"}) {
    testing::write_test_file(base / "linux" / name, std::string("linux ") + name);
    testing::write_test_file(base / "win" / (std::string(name) + ".exe"), std::string("windows ") + name);
  }
  testing::write_test_file(base / "assets/content/a.txt", "content a");
  testing::write_test_file(base / "assets/content/sub/b.txt", "content b");
  testing::write_test_file(base / "assets/platformcontent/pc/c.txt", "platform c");
  testing::write_test_file(base / "assets/builtinplugins/p.lua", "plugin");
}

PackValues values_for(const fs::path& base, ReleaseOs family, const fs::path& release) {
  // Both families share the version "version-7" and the asset folder; only the executables' folder
  // differs. The signing values are left out, so these runs give no signing key.
  return {family, "version-7", base / (family == ReleaseOs::Linux ? "linux" : "win"), base / "assets", release};
}

// The Linux family adds "-linux" to the version, giving version-7-linux, whereas the Windows test
// below finds the bare version-7.
TEST(PackChannel, WritesEveryPackageAndBothManifestCopies) {
  testing::TempFolder base;
  make_inputs(base.path());
  const auto outcome = pack_channel(Target::Studio, values_for(base.path(), ReleaseOs::Linux, base / "deploy"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();

  EXPECT_EQ(outcome->version_folder, base / "deploy/version-7-linux");
  EXPECT_EQ(outcome->channel_folder, base / "deploy/LinuxStudio64");
  EXPECT_EQ(outcome->manifest.version, "version-7-linux");
  std::vector<std::pair<std::string, std::string>> names;
  for (const ManifestEntry& entry : outcome->manifest.entries) {
    names.emplace_back(entry.name, entry.folder);
    const auto bytes = read_file(outcome->version_folder / (entry.name + ".zip"));
    ASSERT_TRUE(bytes.has_value()) << entry.name;
    // The entry is computed again from the archive read back from disk, which ties the manifest to
    // the bytes actually written.
    EXPECT_EQ(entry, make_entry(entry.name, entry.folder, *bytes));
  }
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"bootstrapper", ""}, {"studio", ""}, {"content", "content"},
                       {"platformcontent", "platformcontent"}, {"builtinplugins", "builtinplugins"}}));
  const std::string text = render_manifest(outcome->manifest);
  EXPECT_EQ(testing::read_test_file(outcome->channel_folder / "manifest.txt"), text);
  EXPECT_EQ(testing::read_test_file(outcome->version_folder / "manifest.txt"), text);

  const auto studio = read_file(outcome->version_folder / "studio.zip");
  EXPECT_EQ(read_zip(*studio), (std::vector<ZipItem>{{"VelkinStudio", 0100755, "linux VelkinStudio"}}));
  const auto content = read_file(outcome->version_folder / "content.zip");
  auto content_items = read_zip(*content);
  // The archive follows the listing order of the content folder, so the items are sorted by name
  // before the comparison.
  std::ranges::sort(content_items, {}, &ZipItem::name);
  EXPECT_EQ(content_items, (std::vector<ZipItem>{{"a.txt", 0100644, "content a"}, {"sub/b.txt", 0100644, "content b"}}));
}

// The counterpart of the Linux test: the same kind of package holds its executable with mode
// 0100644 instead of 0100755.
TEST(PackChannel, WindowsExecutablesKeepPlainFileMode) {
  testing::TempFolder base;
  make_inputs(base.path());
  const auto outcome = pack_channel(Target::Player, values_for(base.path(), ReleaseOs::Windows, base / "deploy"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->manifest.version, "version-7");
  const auto client = read_file(base / "deploy/version-7/client.zip");
  EXPECT_EQ(read_zip(*client), (std::vector<ZipItem>{{"VelkinPlayerBeta.exe", 0100644, "windows VelkinPlayerBeta"}}));
}

// Maps relative path to contents. Since the map is sorted and its keys leave out the root, two
// trees in different places compare equal whatever order they are listed in. Folders themselves
// are not recorded.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files[fs::relative(item.path(), folder).string()] = testing::read_test_file(item.path());
  }
  return files;
}

// Packs the same inputs three ways, twice through run_pack_mode and once channel by channel, and
// expects identical trees. Both families write into the same release folder.
TEST(PackMode, RepeatedAndUnsharedPackingWriteTheSameBytes) {
  testing::TempFolder base;
  make_inputs(base.path());
  for (const ReleaseOs family : {ReleaseOs::Linux, ReleaseOs::Windows}) {
    SCOPED_TRACE(static_cast<int>(family));
    // Takes the mode's normal and error output together, keeping it off the test log; only the
    // exit status is checked.
    std::FILE* sink = std::tmpfile();
    ASSERT_EQ(run_pack_mode(values_for(base.path(), family, base / "first"), sink, sink), 0);
    ASSERT_EQ(run_pack_mode(values_for(base.path(), family, base / "second"), sink, sink), 0);
    std::fclose(sink);
    // Each channel on its own, every package built and written again: what the shared run must equal.
    for (const Target target : all_targets) {
      ASSERT_TRUE(pack_channel(target, values_for(base.path(), family, base / "unshared")).has_value());
    }
  }
  const auto first = files_below(base / "first");
  // Per family: seven packages and manifest.txt in the version folder, three channel manifests.
  EXPECT_EQ(first.size(), 2u * (7 + 1 + 3));
  EXPECT_EQ(files_below(base / "second"), first);
  EXPECT_EQ(files_below(base / "unshared"), first);
}

}  // namespace
}  // namespace velkin
