/*
 * Checks folder_for_package against a table of names and folder_manifest_text against real files
 * in temporary folders. Expected lines are built with package_digest, so hashing a file on disk
 * must agree with hashing the same bytes in memory. Failures are compared as whole messages,
 * system wording and error number included.
 */
#include "tools/folder_manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "release/manifest.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

TEST(FolderManifest, FolderFollowsTheFirstMatchingPrefix) {
  // "Content" shows that the match is case-sensitive, and "mycontent" that the prefix must stand
  // at the very beginning.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"platformcontent", "platformcontent"}, {"platformcontent-pc", "platformcontent"}, {"content", "content"},
      {"content2", "content"},                {"builtinplugins", "builtinplugins"},     {"internalscripts", "internalscripts"},
      {"shaders_gl", "shaders"},              {"bootstrapper", ""},                     {"client", ""},
      {"Content", ""},                        {"mycontent", ""},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(folder_for_package(name), folder) << name;
}

TEST(FolderManifest, ListsArchivesInByteOrderAndSkipsEverythingElse) {
  testing::TempFolder folder;
  for (const char* name : {"shaders", "platformcontent", "content", "client", "bootstrapper", "Zeta", "a-b_9"}) {
    testing::write_test_file(folder / (std::string(name) + ".zip"), name);
  }
  // Each name fails the filter differently: another extension, an empty NAME, upper case, no dot
  // at all, and a last dot followed by "bak".
  for (const char* other : {"notes.txt", ".zip", "archive.ZIP", "zip", "bootstrapper.zip.bak"}) {
    testing::write_test_file(folder / other, "not a package");
  }
  // The listing does not descend, and "sub" has no extension, so neither it nor its archive gets a
  // line.
  fs::create_directories(folder / "sub");
  testing::write_test_file(folder / "sub/nested.zip", "nested");

  // Each archive holds its own name as content, so "Zeta" must be listed with size 4.
  const auto line = [](std::string_view name, std::string_view folder) {
    return fmt::format("{} {} {} {}\n", name, folder, name.size(), package_digest(as_bytes(name)));
  };
  // Upper case sorts first in byte order: 'Z' is 0x5A and 'a' is 0x61.
  const std::string expected = "version-9\n" + line("Zeta", ".") + line("a-b_9", ".") + line("bootstrapper", ".") +
                               line("client", ".") + line("content", "content") +
                               line("platformcontent", "platformcontent") + line("shaders", "shaders");
  EXPECT_EQ(folder_manifest_text(folder.path(), "version-9"), expected);
}

TEST(FolderManifest, AFolderWithoutArchivesGivesTheVersionLineOnly) {
  testing::TempFolder folder;
  testing::write_test_file(folder / "notes.txt", "x");
  EXPECT_EQ(folder_manifest_text(folder.path(), "anything"), "anything\n");
}

TEST(FolderManifest, FailuresCarryTheSystemsDescription) {
  testing::TempFolder folder;
  testing::write_test_file(folder / "a.zip", "a");
  // A folder named like an archive passes the name filter, so digest_file is what refuses it; the
  // line already made for a.zip is dropped.
  fs::create_directories(folder / "b.zip");
  EXPECT_EQ(folder_manifest_text(folder.path(), "version-1").error(), "Is a directory (os error 21)");
  EXPECT_EQ(folder_manifest_text("", "version-1").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(folder_manifest_text(folder / "a.zip", "version-1").error(), "Not a directory (os error 20)");
}

// A name that is no package name would break its line or be refused by every reader; a FIFO would
// wait for a writer forever.
TEST(FolderManifest, RefusesWhatNoManifestCanDescribe) {
  struct Case {
    std::string file;
    std::string error;  // after the folder's path
  };
  // The 65 letters are all allowed characters, so that name is refused for its length alone. A
  // line feed must come out escaped, while a printable "é" stays as it is.
  const std::vector<Case> cases{
      {"my package.zip", "/my package.zip is not named as a package (A-Z, a-z, 0-9, - and _)"},
      {"line\nfeed.zip", "/line\\x0afeed.zip is not named as a package (A-Z, a-z, 0-9, - and _)"},
      {"caf\u00e9.zip", "/caf\u00e9.zip is not named as a package (A-Z, a-z, 0-9, - and _)"},
      {std::string(65, 'n') + ".zip", "/" + std::string(65, 'n') + ".zip is not named as a package (A-Z, a-z, 0-9, - and _)"},
      {"fifo.zip", "/fifo.zip is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempFolder folder;
    testing::write_test_file(folder / "good.zip", "good");
    if (c.file == "fifo.zip") {
      ASSERT_EQ(::mkfifo((folder / c.file).c_str(), 0600), 0);
    } else {
      testing::write_test_file(folder / c.file, "data");
    }
    EXPECT_EQ(folder_manifest_text(folder.path(), "version-1").error(), folder.path().string() + c.error);
  }
}

}  // namespace
}  // namespace velkin
