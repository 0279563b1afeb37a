#include "update/durable_markers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_test_file;
using testing::TempFolder;

TEST(DurableMarkers, AreWrittenWhenTheVersionIsCompleteAndWhenTheInstallFails) {
  const TempFolder root;
  const fs::path folder = root.path() / "version-1";
  fs::create_directory(folder);
  int discarded = 0;
  {
    DurableMarkers markers(folder, 1h);  // no flush comes by itself within the test
    markers.written(folder / ".content.unpacked", "digest-1", [&] { ++discarded; });
    EXPECT_FALSE(fs::exists(folder / ".content.unpacked"));
    markers.completed();
    EXPECT_EQ(read_test_file(folder / ".content.unpacked"), "digest-1");
    EXPECT_EQ(discarded, 1);
  }
  {
    DurableMarkers markers(folder, 1h);
    markers.written(folder / ".shaders.unpacked", "digest-2");
  }  // a failed install: one flush, then the markers left
  EXPECT_EQ(read_test_file(folder / ".shaders.unpacked"), "digest-2");
}

TEST(DurableMarkers, NeverLandInAFolderMadeAgainUnderTheSameName) {
  // The install root vanished during the install and a later package made the folders again: the files
  // the markers vouch for are gone with the old folder, so no marker may appear in the new one.
  const TempFolder root;
  const fs::path folder = root.path() / "version-1";
  fs::create_directory(folder);
  {
    DurableMarkers markers(folder, 1h);
    markers.written(folder / ".client.unpacked", "digest-1");
    fs::remove_all(folder);
    fs::create_directory(folder);
    markers.written(folder / ".content.unpacked", "digest-2");
  }
  EXPECT_FALSE(fs::exists(folder / ".client.unpacked"));
  EXPECT_FALSE(fs::exists(folder / ".content.unpacked"));
}

}  // namespace
}  // namespace velkin
