/*
 * Builds a complete client folder in a temporary place, takes single items away and checks which
 * path is reported.
 */
#include "update/content_check.hpp"

#include <gtest/gtest.h>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// The same order as the check uses, so "ft" is the last item it looks at.
constexpr const char* faces[] = {"rt", "lf", "up", "dn", "bk", "ft"};

// Gives each content folder one entry, which is the least that passes, so removing that one file
// makes the folder fail.
void fill_client_folder(const fs::path& folder) {
  for (const char* name : {"fonts", "scripts", "sky", "textures", "animations"}) {
    testing::write_test_file(folder / "content" / name / "item", "x");
  }
  for (const char* face : faces) {
    testing::write_test_file(folder / "platformcontent/pc/textures/sky" / (std::string("sky512_") + face + ".tex"), "t");
  }
}

TEST(ContentCheck, CompleteFolderPasses) {
  testing::TempFolder folder;
  fill_client_folder(folder.path());
  EXPECT_TRUE(check_content(folder.path()).has_value());
}

TEST(ContentCheck, NamesTheFirstMissingItemInOrder) {
  testing::TempFolder folder;
  EXPECT_EQ(check_content(folder.path()).error(), "content/fonts");

  fill_client_folder(folder.path());
  // The last item in the order is missing, so this path is reported only if all the others passed.
  fs::remove(folder / "platformcontent/pc/textures/sky/sky512_ft.tex");
  EXPECT_EQ(check_content(folder.path()).error(), "platformcontent/pc/textures/sky/sky512_ft.tex");

  // An empty animations folder is reported although a texture later in the list is missing too.
  fs::remove(folder / "content/animations/item");
  EXPECT_EQ(check_content(folder.path()).error(), "content/animations");

  // A file in place of a content folder fails.
  testing::write_test_file(folder / "content/animations2", "");
  // The folder is empty by now, so remove can delete it and a plain file can take its name.
  fs::remove(folder / "content/animations");
  testing::write_test_file(folder / "content/animations", "file");
  EXPECT_EQ(check_content(folder.path()).error(), "content/animations");
}

TEST(ContentCheck, AnyEntryCountsAndLinksAreFollowed) {
  testing::TempFolder folder;
  fill_client_folder(folder.path());
  fs::remove(folder / "content/sky/item");
  // An empty subfolder is enough, because entries count whatever their kind.
  fs::create_directory(folder / "content/sky/sub");
  EXPECT_TRUE(check_content(folder.path()).has_value());

  const auto texture = folder / "platformcontent/pc/textures/sky/sky512_up.tex";
  fs::rename(texture, folder / "real.tex");
  fs::create_symlink(folder / "real.tex", texture);
  EXPECT_TRUE(check_content(folder.path()).has_value());
  // The link itself stays in place, but its target is gone, so the texture counts as missing.
  fs::remove(folder / "real.tex");
  EXPECT_EQ(check_content(folder.path()).error(), "platformcontent/pc/textures/sky/sky512_up.tex");
}

}  // namespace
}  // namespace velkin
