#include "update/install_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "base/unique_fd.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// flock belongs to the open file, so a second open in this process stands for another launch.
TEST(InstallLock, TakenAtOnceOnlyWhileNoOneElseHoldsIt) {
  testing::TempFolder root;
  {
    const auto first = InstallLock::try_take(root.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(fs::exists(root / "install.lock")) << "made, so that a launch starting meanwhile waits on it";
    EXPECT_FALSE(InstallLock::try_take(root.path()).has_value());
  }
  const UniqueFd other(::open((root / "install.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  EXPECT_FALSE(InstallLock::try_take(root.path()).has_value());
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  EXPECT_TRUE(InstallLock::try_take(root.path()).has_value());
}

}  // namespace
}  // namespace velkin
