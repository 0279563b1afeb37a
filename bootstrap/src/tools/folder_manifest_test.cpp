#include "tools/folder_manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "release/manifest.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

TEST(FolderManifest, FolderFollowsTheFirstMatchingPrefix) {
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
  for (const char* name : {"shaders", "platformcontent", "content", "client", "bootstrapper", "Zeta", "my package"}) {
    testing::write_test_file(folder / (std::string(name) + ".zip"), name);
  }
  for (const char* other : {"notes.txt", ".zip", "archive.ZIP", "zip", "bootstrapper.zip.bak"}) {
    testing::write_test_file(folder / other, "not a package");
  }
  fs::create_directories(folder / "sub");
  testing::write_test_file(folder / "sub/nested.zip", "nested");

  const auto line = [](std::string_view name, std::string_view folder) {
    return fmt::format("{} {} {} {}\n", name, folder, name.size(), package_digest(as_bytes(name)));
  };
  const std::string expected = "version-9\n" + line("Zeta", ".") + line("bootstrapper", ".") + line("client", ".") +
                               line("content", "content") + line("my package", ".") +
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
  fs::create_directories(folder / "b.zip");
  EXPECT_EQ(folder_manifest_text(folder.path(), "version-1").error(), "Is a directory (os error 21)");
  EXPECT_EQ(folder_manifest_text("", "version-1").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(folder_manifest_text(folder / "a.zip", "version-1").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace velkin
