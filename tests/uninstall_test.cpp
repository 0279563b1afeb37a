// --uninstall of the built program after real launches, in a home of its own, with the real xdg-mime and
// update-desktop-database: what is ours goes, what is not stays byte for byte, a second run finds nothing,
// and a launch that holds the install lock is never undercut.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "support/launch_sandbox.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

// The order matters: the first test expects the uninstall output in this order and takes the first
// five as ours, so q71-client, whose entry it hands to another program, has to stay last.
constexpr std::array<std::string_view, 6> schemes{"velkin-player", "velkin-studio", "velkin-client",
                                                  "q71-player",    "q71-studio",    "q71-client"};

// Adds the two desktop tools to the release server fixture. Each test first launches for real
// against server_, then uninstalls within the same sandbox_ and compares output and files.
class Uninstall : public ReleaseServerSuite {
 protected:
  void SetUp() override {
    ReleaseServerSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    for (const char* tool : {"xdg-mime", "update-desktop-database"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    sandbox_.record_commands({"xdg-mime", "update-desktop-database"});
  }

  // Both launch and uninstall run with this PATH, so the tools they call end up in the commands
  // log.
  Environment with_wrappers() const { return {{"PATH", sandbox_.search_path()}}; }

  // A console launch without a link: installs the player and registers the schemes.
  void launch(const fs::path& program) const {
    const auto result = sandbox_.run_program(program, {"--console", "--base", server_->base_url()}, with_wrappers());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }

  ProcessResult uninstall() const { return sandbox_.run({"--uninstall"}, with_wrappers()); }

  fs::path entry(std::string_view scheme) const { return sandbox_.applications() / fmt::format("{}.desktop", scheme); }
  fs::path defaults() const { return sandbox_.home() / ".config/mimeapps.list"; }

  // Returns the tool's raw output: the entry's file name with a newline, or an empty string when
  // no default is set.
  std::string query_default(std::string_view scheme) const {
    ProcessOptions options;
    options.environment = sandbox_.environment();
    return run_process({"xdg-mime", "query", "default", fmt::format("x-scheme-handler/{}", scheme)}, options).out;
  }
};

TEST_F(Uninstall, OursGoesWhatIsNotStaysAndASecondRunFindsNothing) {
  launch(sandbox_.bootstrapper());
  // Started from the installed version, the program makes the install root's copy the handler.
  launch(sandbox_.version_folder() / "VelkinBootstrapper");
  const fs::path copy = sandbox_.install_root() / "VelkinBootstrapper";
  // The newlines on both sides make this match a whole Exec line, so an entry still naming the
  // downloaded program would fail here.
  ASSERT_NE(read_test_file(entry("velkin-player")).find("\nExec=" + copy.string() + " %u\n"), std::string::npos);

  // Another program handles one of the schemes, and the user's defaults hold other applications' lines.
  const std::string foreign =
      "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other-client %u\nMimeType=x-scheme-handler/q71-client;\n";
  // The file keeps the name our own entry had, so only its Exec line shows that it belongs to
  // another program.
  write_test_file(entry("q71-client"), foreign);
  write_test_file(sandbox_.applications() / "other-app.desktop",
                  "[Desktop Entry]\nType=Application\nName=Other App\nExec=/usr/bin/other-app %u\n"
                  "MimeType=x-scheme-handler/velkin-client;\n");
  // Covers a comment, lines holding only our entry, one list shared with other-app, a second
  // section and a last line without a newline.
  const std::string before =
      "# kept as it is\n[Default Applications]\ntext/html=firefox.desktop\n"
      "x-scheme-handler/velkin-player=velkin-player.desktop\nx-scheme-handler/velkin-studio=velkin-studio.desktop\n"
      "x-scheme-handler/velkin-client=velkin-client.desktop;other-app.desktop;\n"
      "x-scheme-handler/q71-player=q71-player.desktop\nx-scheme-handler/q71-studio=q71-studio.desktop\n"
      "x-scheme-handler/q71-client=q71-client.desktop\n\n[Added Associations]\ntext/html=other-app.desktop;";
  write_test_file(defaults(), before);
  // A link inside the installation to a folder outside it.
  write_test_file(sandbox_.folder() / "outside/keep.txt", "keep");
  // A removal that followed this link would delete keep.txt, which is checked below.
  fs::create_directory_symlink(sandbox_.folder() / "outside", sandbox_.version_folder() / "content/linked");
  // The launches above were logged too; clearing the log leaves only what the uninstall runs.
  fs::remove(sandbox_.commands_log());

  const auto first = uninstall();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  const std::string a = sandbox_.applications().string(), r = sandbox_.install_root().string();
  std::string expected = "left " + a + "/q71-client.desktop: it starts another program\n";
  // velkin-client is reported as well, although its line survives with other-app.desktop as the
  // remaining handler.
  for (const auto scheme : std::span(schemes).first(5)) {
    expected += fmt::format("removed the default handler of x-scheme-handler/{} from {}\n", scheme, defaults().string());
  }
  for (const auto scheme : std::span(schemes).first(5)) expected += fmt::format("removed {}/{}.desktop\n", a, scheme);
  // The lock file goes after everything else in the root, with only the root folder itself left to
  // remove.
  expected += fmt::format("removed {0}/Versions/{1}\nremoved {0}/Versions\nremoved {0}/VelkinBootstrapper\nremoved {0}/logs\n"
                          "removed {0}/install.lock\nremoved {0}\n",
                          r, launch_release_version);
  EXPECT_EQ(first.out, expected);

  // The exact match means one database update for all five removed entries and no xdg-mime call.
  EXPECT_EQ(read_test_file(sandbox_.commands_log()), "update-desktop-database " + a + "\n");
  // Four lines are gone, and "velkin-client.desktop;other-app.desktop;" has become
  // "other-app.desktop;". The missing final newline is kept.
  EXPECT_EQ(read_test_file(defaults()),
            "# kept as it is\n[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/velkin-client=other-app.desktop;\nx-scheme-handler/q71-client=q71-client.desktop\n\n"
            "[Added Associations]\ntext/html=other-app.desktop;");
  EXPECT_EQ(read_test_file(entry("q71-client")), foreign);
  EXPECT_TRUE(fs::exists(sandbox_.applications() / "other-app.desktop"));
  EXPECT_EQ(query_default("velkin-player"), "");
  EXPECT_EQ(query_default("q71-client"), "q71-client.desktop\n");
  // The desktop database no longer knows our entries.
  EXPECT_EQ(read_test_file(sandbox_.applications() / "mimeinfo.cache").find("velkin-player.desktop"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox_.install_root()));
  EXPECT_EQ(read_test_file(sandbox_.folder() / "outside/keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(sandbox_.bootstrapper()));

  // With the log deleted, its absence after the second run shows that neither tool was called.
  fs::remove(sandbox_.commands_log());
  const std::string defaults_after = read_test_file(defaults());
  const auto second = uninstall();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "left " + a + "/q71-client.desktop: it starts another program\nnothing to remove\n");
  EXPECT_FALSE(fs::exists(sandbox_.commands_log()));
  EXPECT_EQ(read_test_file(defaults()), defaults_after);
  EXPECT_FALSE(fs::exists(sandbox_.install_root())) << "looking for the root does not make it";
}

TEST_F(Uninstall, WhileAnotherLaunchHoldsTheInstallLockItRefusesAndTouchesNothing) {
  launch(sandbox_.bootstrapper());
  const std::string defaults_before = read_test_file(defaults());
  // Without O_CREAT this relies on the launch having left the lock file behind. O_CLOEXEC keeps
  // the uninstall process from inheriting this descriptor, and with it the lock.
  const UniqueFd other(::open((sandbox_.install_root() / "install.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  const auto refused = uninstall();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "another launch is installing into " + sandbox_.install_root().string() +
                             ": uninstall again once it has finished\n");
  for (const auto scheme : schemes) EXPECT_TRUE(fs::exists(entry(scheme))) << scheme;
  EXPECT_EQ(read_test_file(defaults()), defaults_before);
  EXPECT_TRUE(fs::is_regular_file(sandbox_.version_folder() / "LinuxPlayer64.manifest"));

  // Unlocking is enough to let the next run through; the descriptor itself stays open until the
  // test ends.
  ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
  const auto done = uninstall();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(fs::exists(sandbox_.install_root()));
  // All six go this time, q71-client included, because no foreign entry was put in its place.
  for (const auto scheme : schemes) EXPECT_FALSE(fs::exists(entry(scheme))) << scheme;
}

}  // namespace
}  // namespace velkin::testing
