/*
 * Runs unregister_schemes on real files under a temporary HOME and checks the printed text, the
 * counters, the recorded commands and what is left on disk. The fixture writes an entry for each
 * launch scheme before a test starts; the test then changes the files or the environment, calls
 * unregister(), and looks at result_ and calls_. The cases are a folder of mixed entries with
 * linked defaults, a defaults folder that is read-only, and a missing HOME.
 */
#include "desktop/unregistration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "release/channels.hpp"
#include "support/captured_stream.hpp"
#include "support/environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_mount.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::read_test_file;
using testing::write_test_file;
using Strings = std::vector<std::string>;

// A temporary HOME holding the six entries as registration writes them, and a runner that records the
// commands instead of running them.
class SchemeUnregistration : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HOME", home().string());
    // With this unset the defaults are looked up under the temporary HOME, never in the
    // configuration of whoever runs the tests.
    environment_.set("XDG_CONFIG_HOME", std::nullopt);
    for (const auto scheme : launch_schemes) write_test_file(entry(scheme), desktop_entry_text(scheme, copy_));
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path applications() const { return home() / ".local/share/applications"; }
  fs::path entry(std::string_view scheme) const { return applications() / fmt::format("{}.desktop", scheme); }
  fs::path defaults() const { return home() / ".config/mimeapps.list"; }

  // Returns all of `out` followed by all of `err`, whatever order the lines were printed in. Each
  // call replaces result_ but appends to calls_, so a test that calls twice clears calls_ in
  // between.
  std::string unregister() {
    testing::CapturedStream out, err;
    const fs::path handlers[] = {copy_, running_};
    result_ = unregister_schemes(handlers, out.get(), err.get(), [this](std::string_view program, std::span<const std::string> arguments) {
      Strings call{std::string(program)};
      call.insert(call.end(), arguments.begin(), arguments.end());
      calls_.push_back(call);
    });
    return out.text() + err.text();
  }

  testing::TempFolder temp_;
  testing::ScopedEnvironment environment_;
  const fs::path copy_ = "/home/ann/.velkin/VelkinBootstrapper";
  // Unlike copy_, this path holds a space, so the Exec comparison is tried on both kinds.
  const fs::path running_ = "/home/ann/Downloads/Velkin Bootstrapper";
  Unregistration result_;
  std::vector<Strings> calls_;
};

TEST_F(SchemeUnregistration, EntriesNamingEitherHandlerGoWithTheirDefaultsAndTheRestStays) {
  // One written while the running program was the handler, with a line added by hand; another
  // program's entry under one of our names; something that is not a file; an entry linked in.
  write_test_file(entry("velkin-studio"), desktop_entry_text("velkin-studio", running_) + "Comment=mine\n");
  const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other %u\n";
  write_test_file(entry("q71-player"), foreign);
  // The file has to go before a folder can take its name. A folder passes the presence check but
  // cannot be read as text, which gives the "Is a directory" line.
  fs::remove(entry("q71-studio"));
  fs::create_directories(entry("q71-studio"));
  write_test_file(temp_ / "elsewhere/velkin-client.desktop", read_test_file(entry("velkin-client")));
  fs::remove(entry("velkin-client"));
  fs::create_symlink(temp_ / "elsewhere/velkin-client.desktop", entry("velkin-client"));
  // The defaults live elsewhere and are linked in, readable by the user alone.
  const std::string others = "# mine\r\n[Default Applications]\r\ntext/html=firefox.desktop\r\n";
  // The CRLF line ends, the comment, the missing final line end and the second id on the last line
  // are there to show that the edit takes out our ids and leaves the other bytes alone.
  write_test_file(temp_ / "dotfiles/mimeapps.list",
                  others + "x-scheme-handler/velkin-player=velkin-player.desktop\r\n"
                           "x-scheme-handler/q71-player=q71-player.desktop\r\n"
                           "x-scheme-handler/velkin-studio=other.desktop;velkin-studio.desktop;");
  fs::permissions(temp_ / "dotfiles/mimeapps.list", fs::perms(0600));
  fs::create_directories(defaults().parent_path());
  fs::create_symlink(temp_ / "dotfiles/mimeapps.list", defaults());

  const std::string a = applications().string(), d = defaults().string();
  // Lines for foreign entries come first because they are printed while gathering, then the
  // defaults, then the entries. The velkin-client and q71-client entries have no line in the
  // defaults, so only their files are reported.
  EXPECT_EQ(unregister(),
            "left " + a + "/q71-player.desktop: it starts another program\nleft " + a +
                "/q71-studio.desktop: Is a directory (os error 21)\n"
                "removed the default handler of x-scheme-handler/velkin-player from " + d + "\n"
                "removed the default handler of x-scheme-handler/velkin-studio from " + d + "\n"
                "removed " + a + "/velkin-player.desktop\nremoved " + a + "/velkin-studio.desktop\nremoved " + a +
                "/velkin-client.desktop\nremoved " + a + "/q71-client.desktop\n");
  // Two default handlers and four entries: 2 + 4 = 6.
  EXPECT_EQ(result_.removed, 6);
  EXPECT_FALSE(result_.failed);
  EXPECT_EQ(calls_, (std::vector<Strings>{{"update-desktop-database", a}}));

  EXPECT_EQ(read_test_file(entry("q71-player")), foreign);
  EXPECT_TRUE(fs::is_directory(entry("q71-studio")));
  // symlink_status looks at the link itself, not at the file it names.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry("velkin-client"))));
  EXPECT_TRUE(fs::exists(temp_ / "elsewhere/velkin-client.desktop")) << "a link goes as a link";
  EXPECT_TRUE(fs::is_symlink(defaults()));
  EXPECT_EQ(read_test_file(defaults()), others + "x-scheme-handler/q71-player=q71-player.desktop\r\n"
                                                 "x-scheme-handler/velkin-studio=other.desktop;");
  EXPECT_EQ(fs::status(defaults()).permissions(), fs::perms(0600));
  // The new file is written next to the link's target, so a leftover would be in dotfiles, not in
  // .config.
  EXPECT_FALSE(fs::exists(temp_ / "dotfiles/mimeapps.list.velkin-new"));

  calls_.clear();
  // Nothing of ours is left, so the run ends after gathering: the same two "left" lines, no edit
  // and no refresh.
  EXPECT_EQ(unregister(), "left " + a + "/q71-player.desktop: it starts another program\nleft " + a +
                              "/q71-studio.desktop: Is a directory (os error 21)\n");
  EXPECT_EQ(result_.removed, 0);
  EXPECT_TRUE(calls_.empty());
}

// Entries whose default handlers stay would leave those naming nothing: they stay too, for a later run.
TEST_F(SchemeUnregistration, DefaultsThatCannotBeRewrittenKeepTheEntries) {
  write_test_file(defaults(), "[Default Applications]\nx-scheme-handler/velkin-player=velkin-player.desktop\n");
  // Names the same folder as the HOME fallback, so defaults() still gives the expected path while
  // the lookup goes through the variable.
  environment_.set("XDG_CONFIG_HOME", defaults().parent_path().string());
  // The defaults are written before this, as the mount blocks later writes. It covers only the
  // defaults' folder: the entries could still be deleted, so their survival below is due to the
  // early return.
  auto mount = testing::TestMount::read_only(defaults().parent_path());
  if (!mount) GTEST_SKIP() << mount.error();

  const std::string output = unregister();
  // The "could not edit" line is printed earlier, but it goes to `err` and so ends the joined
  // text.
  EXPECT_TRUE(output.starts_with("left " + entry("velkin-player").string() +
                                 ": its default handler could not be removed\n"))
      << output;
  EXPECT_TRUE(output.ends_with("could not edit " + defaults().string() + ": Read-only file system (os error 30)\n"))
      << output;
  EXPECT_TRUE(result_.failed);
  EXPECT_EQ(result_.removed, 0);
  EXPECT_TRUE(calls_.empty());
  // Entries without a default handler of their own stay as well, since the failure stops the run
  // before the first unlink.
  for (const auto scheme : launch_schemes) EXPECT_TRUE(fs::exists(entry(scheme))) << scheme;
}

TEST_F(SchemeUnregistration, WithoutHomeNothingIsLookedAt) {
  environment_.set("HOME", std::nullopt);
  EXPECT_EQ(unregister(), "left the desktop entries: no HOME to look in\n");
  // Having nowhere to look is not a failure. The entries can still be checked because entry()
  // builds its path from temp_, not from the variable.
  EXPECT_FALSE(result_.failed);
  for (const auto scheme : launch_schemes) EXPECT_TRUE(fs::exists(entry(scheme))) << scheme;
}

}  // namespace
}  // namespace velkin
