#include "desktop/registration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "release/channels.hpp"
#include "support/captured_stream.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The entry whose Exec line runs `exec_program` (as written in the line) with the link.
std::string entry_for(std::string_view scheme, std::string_view exec_program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Velkin\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      exec_program, scheme);
}

void set_time(const fs::path& file, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::time_t modified_seconds(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_mtim.tv_sec;
}

TEST(DesktopEntry, Text) {
  EXPECT_EQ(desktop_entry_text("q71-studio", "/opt/velkin root/VelkinBootstrapper"),
            "[Desktop Entry]\nType=Application\nName=Velkin\nExec=\"/opt/velkin root/VelkinBootstrapper\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/q71-studio;\n");

  // A path without reserved characters stands unquoted; one with any is quoted, and the characters
  // reserved inside quotes are escaped.
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases{
      {"/home/ann/.velkin/VelkinBootstrapper", "/home/ann/.velkin/VelkinBootstrapper"},
      {"/srv/a-b_c+d,e:f@g=h!i[j]{k}/x", "/srv/a-b_c+d,e:f@g=h!i[j]{k}/x"},
      {"/caf\u00e9/x", "/caf\u00e9/x"},
      {"/100%/x", "/100%%/x"},
      {"/bad\xff", "/bad\uFFFD"},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a\nb\tc\rd", "\"/a\\nb\\tc\\rd\""},
      {"/a\x01/b", "\"/a\x01/b\""},
      {"/caf\u00e9 'x' ;&|*", "\"/caf\u00e9 'x' ;&|*\""},
      {"/100% done/x", "\"/100%% done/x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_entry_text("velkin-player", c.path), entry_for("velkin-player", c.exec));
  for (const char c : std::string_view(" \t\n\"'\\><~|&;$*?#()`")) {
    const std::string path = fmt::format("/a{}b", c);
    EXPECT_TRUE(desktop_entry_text("velkin-player", path).find("Exec=\"/a") != std::string::npos) << path;
  }
}

// A handler script that records the program it ran as and its arguments, one a line, into `record`.
void write_recording_handler(const fs::path& handler, const fs::path& record) {
  testing::write_test_file(handler,
                           fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{0}.part' && mv '{0}.part' '{0}'\n",
                                       record.string()));
  fs::permissions(handler, fs::perms(0755));
}

// The record's text once it is there (the desktop may start the handler in the background).
std::string wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(record) ? testing::read_test_file(record) : std::string("(the handler did not run)");
}

// A temporary HOME with the XDG folders below it, and no desktop environment to detect.
class SchemeRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_ / "home";
    fs::create_directories(home_);
    environment_.set("HOME", home_.string());
    environment_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    environment_.set("XDG_DATA_HOME", (home_ / ".local/share").string());
    environment_.set("XDG_CACHE_HOME", (home_ / ".cache").string());
    for (const char* name : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                             "DISPLAY", "WAYLAND_DISPLAY"}) {
      environment_.set(name, std::nullopt);
    }
    root_ = temp_ / "root";
    testing::write_test_file(root_ / "VelkinBootstrapper", "handler");
  }

  fs::path applications() const { return home_ / ".local/share/applications"; }
  fs::path entry_file(std::string_view scheme) const { return applications() / fmt::format("{}.desktop", scheme); }

  // Runs the real commands and remembers each call.
  CommandRunner recording_runner() {
    return [this](std::string_view program, std::span<const std::string> arguments) {
      Strings call{std::string(program)};
      call.insert(call.end(), arguments.begin(), arguments.end());
      calls_.push_back(call);
      system_command_runner()(program, arguments);
    };
  }

  std::string register_all() {
    testing::CapturedStream err;
    register_schemes(root_, err.get(), recording_runner());
    return err.text();
  }

  std::vector<Strings> commands_for(std::string_view scheme) const {
    return {{"update-desktop-database", applications().string()},
            {"xdg-mime", "default", fmt::format("{}.desktop", scheme), fmt::format("x-scheme-handler/{}", scheme)}};
  }

  testing::TempFolder temp_;
  testing::ScopedEnvironment environment_;
  fs::path home_;
  fs::path root_;
  std::vector<Strings> calls_;
};

TEST_F(SchemeRegistration, RegistersEverySchemeThenLeavesThemAlone) {
  EXPECT_EQ(register_all(), "");

  std::vector<Strings> expected_calls;
  for (const auto scheme : launch_schemes) {
    EXPECT_EQ(testing::read_test_file(entry_file(scheme)), entry_for(scheme, (root_ / "VelkinBootstrapper").string()));
    const auto query = testing::run_process({"xdg-mime", "query", "default", fmt::format("x-scheme-handler/{}", scheme)});
    EXPECT_EQ(query.out, fmt::format("{}.desktop\n", scheme)) << query.err;
    const auto validation = testing::run_process({"desktop-file-validate", entry_file(scheme).string()});
    EXPECT_EQ(validation.status, 0) << validation.out << validation.err;
    EXPECT_EQ(validation.out + validation.err, "");
    for (auto& call : commands_for(scheme)) expected_calls.push_back(std::move(call));
  }
  EXPECT_EQ(calls_, expected_calls);

  // A second start: six reads, nothing written, no command run, nothing printed.
  for (const auto scheme : launch_schemes) set_time(entry_file(scheme), 1000);
  calls_.clear();
  for (const auto scheme : launch_schemes) {
    EXPECT_EQ(register_scheme(scheme, root_ / "VelkinBootstrapper", recording_runner()), Registration::Unchanged);
  }
  EXPECT_EQ(register_all(), "");
  EXPECT_TRUE(calls_.empty());
  for (const auto scheme : launch_schemes) EXPECT_EQ(modified_seconds(entry_file(scheme)), 1000) << scheme;

  // An entry edited by hand is put right, and only its scheme is announced again.
  testing::write_test_file(entry_file("velkin-studio"), "[Desktop Entry]\nExec=other %u\n");
  set_time(entry_file("velkin-studio"), 1000);
  EXPECT_EQ(register_all(), "");
  EXPECT_EQ(calls_, commands_for("velkin-studio"));
  EXPECT_EQ(testing::read_test_file(entry_file("velkin-studio")),
            entry_for("velkin-studio", (root_ / "VelkinBootstrapper").string()));
  for (const auto scheme : launch_schemes) {
    if (scheme != "velkin-studio") {
      EXPECT_EQ(modified_seconds(entry_file(scheme)), 1000) << scheme;
    }
  }
}

TEST_F(SchemeRegistration, FailuresAreReportedAfterAllSixInOrder) {
  const auto lines_for = [](std::string_view message) {
    std::string lines;
    for (const auto scheme : launch_schemes) lines += fmt::format("could not register {}: {}\n", scheme, message);
    return lines;
  };

  environment_.set("HOME", std::nullopt);
  EXPECT_EQ(register_all(), lines_for("no HOME to write into"));
  EXPECT_TRUE(calls_.empty());

  // An applications folder that cannot be made: a file stands where a folder must be.
  environment_.set("HOME", home_.string());
  testing::write_test_file(home_ / ".local/share", "a file");
  EXPECT_EQ(register_all(), lines_for("Not a directory (os error 20)"));
  EXPECT_TRUE(calls_.empty());

  // One entry that cannot be written fails alone; the others are written.
  fs::remove(home_ / ".local/share");
  fs::create_directories(entry_file("q71-player"));
  EXPECT_EQ(register_all(), "could not register q71-player: Is a directory (os error 21)\n");
  EXPECT_EQ(calls_.size(), 10u);
}

TEST_F(SchemeRegistration, MissingHandlerIsReportedFirst) {
  environment_.set("HOME", std::nullopt);
  fs::create_directories(temp_ / "folder");
  for (const fs::path& handler : {temp_ / "missing", temp_ / "folder"}) {
    const auto registered = register_scheme("velkin-player", handler, recording_runner());
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), handler.string() + " is not there");
  }
}

TEST_F(SchemeRegistration, MissingToolsStillCountAsWritten) {
  environment_.set("PATH", (temp_ / "empty").string());
  for (const auto scheme : launch_schemes) {
    EXPECT_EQ(register_scheme(scheme, root_ / "VelkinBootstrapper"), Registration::Written);
    EXPECT_EQ(testing::read_test_file(entry_file(scheme)), entry_for(scheme, (root_ / "VelkinBootstrapper").string()));
  }
}

TEST_F(SchemeRegistration, EmptyHomeIsTheWorkingFolder) {
  environment_.set("HOME", "");
  const fs::path previous = fs::current_path();
  fs::current_path(temp_.path());
  const auto registered = register_scheme("q71-client", root_ / "VelkinBootstrapper", [](auto, auto) {});
  fs::current_path(previous);
  EXPECT_EQ(registered, Registration::Written);
  EXPECT_TRUE(fs::is_regular_file(temp_ / ".local/share/applications/q71-client.desktop"));
}

TEST_F(SchemeRegistration, HandlerIsTheInstalledBootstrapperWhenThereIsOne) {
  EXPECT_EQ(handler_executable(root_), root_ / "VelkinBootstrapper");
  fs::rename(root_ / "VelkinBootstrapper", temp_ / "elsewhere");
  fs::create_symlink(temp_ / "elsewhere", root_ / "VelkinBootstrapper");
  EXPECT_EQ(handler_executable(root_), root_ / "VelkinBootstrapper");
  fs::remove(root_ / "VelkinBootstrapper");
  EXPECT_EQ(handler_executable(root_), running_executable());
  fs::create_directory(root_ / "VelkinBootstrapper");
  EXPECT_EQ(handler_executable(root_), running_executable());
}

// Started from a version folder, the program would name a file that the next upgrade but one deletes.
TEST_F(SchemeRegistration, AHandlerBelowVersionsIsCopiedToTheInstallRootFirst) {
  fs::remove(root_ / "VelkinBootstrapper");
  const fs::path in_version = root_ / "Versions/version-1-linux/VelkinBootstrapper";
  testing::write_test_file(in_version, "the program");
  fs::permissions(in_version, fs::perms(0751));

  // Reached through a linked folder as well: the location counts, not the spelling.
  fs::create_directory_symlink(root_ / "Versions", temp_ / "linked");
  EXPECT_EQ(handler_executable(root_, temp_ / "linked/version-1-linux/VelkinBootstrapper"), root_ / "VelkinBootstrapper");
  EXPECT_EQ(testing::read_test_file(root_ / "VelkinBootstrapper"), "the program");
  EXPECT_EQ(fs::status(root_ / "VelkinBootstrapper").permissions(), fs::perms(0751));
  EXPECT_FALSE(fs::exists(root_ / "VelkinBootstrapper.new"));

  // Once there, the copy is kept as it is; a program elsewhere is not copied.
  testing::write_test_file(in_version, "a later build");
  EXPECT_EQ(handler_executable(root_, in_version), root_ / "VelkinBootstrapper");
  EXPECT_EQ(testing::read_test_file(root_ / "VelkinBootstrapper"), "the program");
  fs::remove(root_ / "VelkinBootstrapper");
  testing::write_test_file(temp_ / "Versions-like/VelkinBootstrapper", "elsewhere");
  EXPECT_EQ(handler_executable(root_, temp_ / "Versions-like/VelkinBootstrapper"),
            temp_ / "Versions-like/VelkinBootstrapper");
  EXPECT_FALSE(fs::exists(root_ / "VelkinBootstrapper"));

  // When the copy cannot be made the entries are not written with the doomed path.
  fs::create_directories(root_ / "VelkinBootstrapper.new/keep");
  EXPECT_EQ(handler_executable(root_, in_version), root_ / "VelkinBootstrapper");
  EXPECT_FALSE(fs::exists(root_ / "VelkinBootstrapper"));
  const auto refused = register_scheme("velkin-player", root_ / "VelkinBootstrapper", recording_runner());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (root_ / "VelkinBootstrapper").string() + " is not there");
}

// The entries outlive the launch: a handler that another user could replace (it or its folder is theirs or
// writable by them, through the mode or an access-control list) would receive every link, ticket included,
// and run as the user. So would one whose path the entry cannot name exactly. The copy in the install root
// stands in for it.
TEST_F(SchemeRegistration, AHandlerThatOthersControlIsCopiedToTheInstallRootFirst) {
  ASSERT_EQ(::geteuid(), 0u) << "the test gives files away, which needs root";
  fs::remove(root_ / "VelkinBootstrapper");
  const bool lists = testing::run_process({"setfacl", "-m", "u:4242:r", temp_.path().string()}).status == 0;
  struct Case {
    std::string name;
    fs::path folder;
    std::vector<std::string> plant;  // a command, given the program's path last
    bool copied;
  };
  const std::vector<Case> cases{
      {"a folder of ours", temp_ / "mine", {"true"}, false},
      {"a folder every user can write to", temp_ / "shared", {"chmod", "0777", (temp_ / "shared").string()}, true},
      {"a folder of another user", temp_ / "theirs", {"chown", "65534", (temp_ / "theirs").string()}, true},
      {"a program of another user", temp_ / "their-program", {"chown", "65534"}, true},
      {"a folder another user may write to through its list", temp_ / "listed",
       {"setfacl", "-m", "u:4242:rwx", (temp_ / "listed").string()}, true},
      {"a path that is not UTF-8", temp_ / "caf\xe9", {"true"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plant.front() == "setfacl" && !lists) continue;
    fs::remove(root_ / "VelkinBootstrapper");
    const fs::path program = c.folder / "VelkinBootstrapper";
    testing::write_test_file(program, "the program");
    fs::permissions(program, fs::perms(0755));
    auto plant = c.plant;
    if (plant.size() == 2) plant.push_back(program.string());
    ASSERT_EQ(testing::run_process(plant).status, 0);

    EXPECT_EQ(handler_executable(root_, program), c.copied ? root_ / "VelkinBootstrapper" : program);
    EXPECT_EQ(fs::exists(root_ / "VelkinBootstrapper"), c.copied);
    if (c.copied) {
      EXPECT_EQ(testing::read_test_file(root_ / "VelkinBootstrapper"), "the program");
      EXPECT_EQ(fs::status(root_ / "VelkinBootstrapper").permissions(), fs::perms(0755));
    }
  }
  // A copy in the install root that another user controls is not named either: ours replaces it.
  testing::write_test_file(root_ / "VelkinBootstrapper", "planted");
  ASSERT_EQ(::chown((root_ / "VelkinBootstrapper").c_str(), 65534, 65534), 0);
  EXPECT_EQ(handler_executable(root_, temp_ / "theirs/VelkinBootstrapper"), root_ / "VelkinBootstrapper");
  EXPECT_EQ(testing::read_test_file(root_ / "VelkinBootstrapper"), "the program");
  EXPECT_EQ(fs::status(root_ / "VelkinBootstrapper").type(), fs::file_type::regular);
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "VelkinBootstrapper").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// How the desktop runs both forms of the entry: GLib's launcher (what "gio launch" and desktops built on
// GLib use) and xdg-open in its generic mode, which it falls into under plain window managers and which
// Chromium-based browsers call for every link.
TEST_F(SchemeRegistration, TheDesktopRunsTheHandlerWithTheLink) {
  const auto generic_xdg_open = [&](std::string_view link) {
    testing::ProcessOptions options;
    // A display to be opened on, and no desktop environment (nor session bus) to be recognised.
    options.environment = {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"BROWSER", "false"}};
    return testing::run_process({"xdg-open", std::string(link)}, options);
  };
  const fs::path record = temp_ / "record";

  {
    SCOPED_TRACE("a path without reserved characters");
    const fs::path handler = temp_ / "plain-1.0_x/handler";
    write_recording_handler(handler, record);
    ASSERT_EQ(register_scheme("velkin-player", handler), Registration::Written);
    EXPECT_EQ(testing::read_test_file(entry_file("velkin-player")), entry_for("velkin-player", handler.string()));
    const auto validation = testing::run_process({"desktop-file-validate", entry_file("velkin-player").string()});
    EXPECT_EQ(validation.status, 0) << validation.out << validation.err;
    EXPECT_EQ(validation.out + validation.err, "");

    const auto opened = generic_xdg_open("velkin-player:launchmode:play+gameinfo:T1");
    EXPECT_EQ(opened.status, 0) << opened.out << opened.err;
    EXPECT_EQ(wait_for_record(record), handler.string() + "\nvelkin-player:launchmode:play+gameinfo:T1\n");
    fs::remove(record);

    const auto launched =
        testing::run_process({"gio", "launch", entry_file("velkin-player").string(), "velkin-player:launchmode:edit"});
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(wait_for_record(record), handler.string() + "\nvelkin-player:launchmode:edit\n");
    fs::remove(record);
  }
  {
    // Quoted, and with every character reserved inside the quotes: valid, and GLib runs the very file.
    // Generic xdg-open splits the Exec line at spaces and keeps the quotes, so it cannot run any quoted
    // path: the accepted limit for install locations with such characters.
    SCOPED_TRACE("a path that needs quotes");
    const fs::path handler = temp_ / "we\"ird $dir `b` \\back\nline\ttab/handler";
    write_recording_handler(handler, record);
    ASSERT_EQ(register_scheme("velkin-studio", handler), Registration::Written);
    const auto validation = testing::run_process({"desktop-file-validate", entry_file("velkin-studio").string()});
    EXPECT_EQ(validation.status, 0) << validation.out << validation.err;
    EXPECT_EQ(validation.out + validation.err, "");

    const auto launched =
        testing::run_process({"gio", "launch", entry_file("velkin-studio").string(), "velkin-studio:launchmode:play"});
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(wait_for_record(record), handler.string() + "\nvelkin-studio:launchmode:play\n");
    fs::remove(record);

    const auto opened = generic_xdg_open("velkin-studio:launchmode:play");
    // Status 4: the entry was found and its command failed.
    EXPECT_EQ(opened.status, 4) << opened.out << opened.err;
    EXPECT_FALSE(fs::exists(record));
  }
  // A "%" is doubled, which the validator accepts (GLib itself refuses to load such an entry).
  const fs::path percent = temp_ / "100%" / "handler";
  testing::write_test_file(percent, "");
  ASSERT_EQ(register_scheme("q71-player", percent, [](auto, auto) {}), Registration::Written);
  EXPECT_EQ(testing::read_test_file(entry_file("q71-player")), entry_for("q71-player", (temp_ / "100%%/handler").string()));
  const auto percent_validation = testing::run_process({"desktop-file-validate", entry_file("q71-player").string()});
  EXPECT_EQ(percent_validation.status, 0) << percent_validation.out << percent_validation.err;
  EXPECT_EQ(percent_validation.out + percent_validation.err, "");
}

}  // namespace
}  // namespace velkin
