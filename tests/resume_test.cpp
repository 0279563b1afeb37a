// Launches cut off as players cut them (the process killed at once, as when the machine sleeps too long
// or loses power) and the launch after them, against nginx sending each range at 1 MB/s: the next launch
// finishes the install and fetches no more than what the cut one had not received plus 4 MiB per package
// it had in progress, and nothing at all of what it had kept. Then the order in which a launch makes a
// package's marker durable: only after a flush that followed the last write of the package's files, or
// once the version's completion mark is written.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/demo_client.hpp"
#include "support/kept_bytes.hpp"
#include "support/launch_sandbox.hpp"
#include "support/nginx.hpp"
#include "support/release_builder.hpp"
#include "support/syscall_kill.hpp"
#include "support/xvfb.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr std::string_view link = "velkin-player:gameinfo:T1cket+placeid:7";
constexpr std::string_view player = "LinuxPlayer64";
// What a package in progress may cost again: the bytes of its ranges in flight that had not been kept.
constexpr std::uint64_t in_progress_allowance = 4 * 1024 * 1024;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The player release of these tests: the program under test as its bootstrapper (so it never replaces
// itself), the demo client, and asset packages of 6, 2 and 3 MiB of incompressible bytes (content is
// larger than what a package in progress may cost again). The slow server gives each request 1 MB/s, so
// that the program and the last package take longer than the two seconds a download runs before its
// bytes are kept. `terrain` changes a 3 MiB texture of content.
ReleaseSpec resume_release(const std::string& version, bool packed = false, unsigned terrain = 1) {
  ReleaseSpec plan = demo_release(version);
  plan.packed = packed;
  package(plan, "client").entries.front().contents += "\n#" + version;
  auto& content = package(plan, "content").entries;
  content.push_back({"textures/terrain.tex", noise(3 << 20, terrain), 0100644, false});
  content.push_back({"sounds/music.ogg", noise(3 << 20, 2), 0100644, false});
  package(plan, "platformcontent").entries.push_back({"pc/video.bin", noise(2 << 20, 3), 0100644, false});
  package(plan, "shaders").entries.push_back({"precompiled.bin", noise(3 << 20, 4), 0100644, false});
  return plan;
}

// Every file a complete installation of the plan's player channel holds, by absolute path below `folder`,
// with the package it comes from.
std::map<fs::path, std::pair<std::string, std::string>> expected_files(const ReleaseSpec& plan, const fs::path& folder) {
  std::map<fs::path, std::pair<std::string, std::string>> files;
  for (const auto& [channel, names] : plan.channels) {
    if (channel != player) continue;
    for (const auto& name : names) {
      const auto package = std::ranges::find_if(plan.packages, [&](const auto& listed) { return listed.name == name; });
      for (const auto& entry : package->entries) {
        if (!entry.name.ends_with('/')) files[folder / package->folder / entry.name] = {name, entry.contents};
      }
    }
  }
  return files;
}

// What is wrong with the installation of the plan below `folder`; nothing when every file is its entry.
std::vector<std::string> installation_faults(const ReleaseSpec& plan, const fs::path& folder) {
  std::vector<std::string> faults;
  for (const auto& [path, file] : expected_files(plan, folder)) {
    if (read_test_file(path) != file.second) faults.push_back(path.string() + " is not its package's file");
  }
  if (!fs::exists(folder / fmt::format("{}.manifest", player))) faults.push_back("the version is not complete");
  return faults;
}

class Resume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NginxOptions options;
    options.release = server_.releases();
    options.extra_server_config =
        fmt::format("    location /slow/deploy/ {{ alias {}/; limit_rate 1m; }}\n", server_.releases().string());
    server_.start(std::move(options));
  }
  static void TearDownTestSuite() { server_.stop(); }
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << "nginx is not installed";
  }

  static std::string fast_base() { return server_->base_url(); }
  static std::string slow_base() { return server_->base_url() + "/slow"; }
  static Manifest publish(const ReleaseSpec& plan) { return write_release(server_.releases(), plan).at(std::string(player)); }

  static std::vector<std::string> arguments(const std::string& base) { return {"--console", "--base", base, std::string(link)}; }

  // nginx's lines of bytes sent so far, once the requests of a launch that ended have all been logged.
  static std::vector<std::string> settled_sent() {
    auto lines = server_->sent();
    for (int wait = 0; wait < 20; ++wait) {
      std::this_thread::sleep_for(100ms);
      auto again = server_->sent();
      if (again.size() == lines.size()) break;
      lines = std::move(again);
    }
    return lines;
  }
  static std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  static std::uint64_t package_bytes(const std::vector<std::string>& lines, const Manifest& manifest,
                                     const std::string& package) {
    return sent_bytes(lines, fmt::format("/{}/{}.zip ", manifest.version, package));
  }

  // A console launch killed (SIGKILL) as soon as `cut` says so, asked every 5 ms; false when it ended first.
  static bool launch_cut(const LaunchSandbox& sandbox, const std::string& base, const std::function<bool()>& cut) {
    std::vector<std::string> argv{sandbox.bootstrapper().string()};
    for (auto& argument : arguments(base)) argv.push_back(std::move(argument));
    BackgroundProcess launch(argv, sandbox.environment());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cut()) return launch.kill() == 128 + SIGKILL;
      if (launch.wait(5ms)) return false;
    }
    return false;
  }

  static inline SharedNginx server_;
};

TEST_F(Resume, TheLaunchAfterAKillFetchesOnlyWhatTheKilledOneHadNotReceived) {
  const ReleaseSpec plan = resume_release("version-resume-1-linux");
  const Manifest manifest = publish(plan);
  std::map<std::string, ManifestEntry> entries;
  for (const auto& entry : manifest.entries) entries[entry.name] = entry;

  struct Cut {
    std::string what;
    // Asked while the launch runs, with its install root; or the moment to kill it at.
    std::function<bool(const fs::path& root)> when;
    std::optional<Moment> at;
  };
  const auto held = [&](const fs::path& root, const std::string& package) {
    return held_by_partial(root, entries.at(package).hash, entries.at(package).size);
  };
  const auto marked = [&](const fs::path& root, const std::string& package) {
    return fs::exists(root / "Versions" / manifest.version / fmt::format(".{}.unpacked", package));
  };
  const std::vector<Cut> cuts = {
      {"in the first package", [&](const fs::path& root) { return held(root, "bootstrapper") >= (1 << 20); }, {}},
      {"between packages", [&](const fs::path& root) { return marked(root, "content"); }, {}},
      {"in the last package", [&](const fs::path& root) { return held(root, "shaders") >= (512 << 10); }, {}},
      // Every byte of content received and its files written, its marker not yet: the partial that holds
      // those bytes must still be there.
      {"as content's marker is written", {}, Moment{"write", "", 1, ""}},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const LaunchSandbox sandbox;
    const fs::path root = sandbox.install_root();
    const fs::path folder = root / "Versions" / manifest.version;
    const std::size_t before = settled_sent().size();
    if (cut.at) {
      Moment moment = *cut.at;
      moment.path = (folder / ".content.unpacked").string();
      ProcessOptions options;
      options.working_folder = sandbox.folder();
      options.environment = sandbox.environment();
      std::vector<std::string> argv{sandbox.bootstrapper().string()};
      for (auto& argument : arguments(slow_base())) argv.push_back(std::move(argument));
      ASSERT_EQ(run_killed_at(moment, argv, options).status, 128 + SIGKILL);
    } else {
      ASSERT_TRUE(launch_cut(sandbox, slow_base(), [&] { return cut.when(root); })) << "the launch ended before the cut";
    }
    const auto missing = still_missing(root, manifest);
    const auto sent = settled_sent();
    const auto killed = since(sent, before);

    const auto next = sandbox.run(arguments(slow_base()));
    ASSERT_EQ(next.status, 0) << next.err;
    const auto record = wait_for_demo_record(sandbox.client_record());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->working_folder, folder.string());
    EXPECT_THAT(installation_faults(plan, folder), IsEmpty());
    EXPECT_FALSE(fs::exists(root / "Downloads"));

    const auto fetched = since(settled_sent(), sent.size());
    std::uint64_t fetched_bytes = 0, not_received = 0;
    int in_progress = 0;
    for (const auto& [name, entry] : entries) {
      const std::uint64_t again = package_bytes(fetched, manifest, name);
      const std::uint64_t received = std::min(entry.size, package_bytes(killed, manifest, name));
      EXPECT_LE(again, missing.at(name)) << name << ": what the killed launch kept is fetched again";
      fetched_bytes += again;
      not_received += entry.size - received;
      in_progress += received > 0 && missing.at(name) > 0 ? 1 : 0;
    }
    EXPECT_LE(fetched_bytes, not_received + in_progress * in_progress_allowance)
        << in_progress << " packages in progress";
    if (cut.at) {
      EXPECT_EQ(package_bytes(fetched, manifest, "content"), 0u);
    }
  }
}

TEST_F(Resume, ACutDifferentialUpgradeRepeatsOnlyWhatItHadNotFetched) {
  publish(resume_release("version-resume-1-linux", true, 1));
  const LaunchSandbox cut_off, whole;
  ASSERT_EQ(cut_off.run(arguments(fast_base())).status, 0);
  fs::copy(cut_off.home(), whole.home(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const ReleaseSpec next_plan = resume_release("version-resume-2-linux", true, 5);
  const Manifest manifest = publish(next_plan);
  const ManifestEntry content = manifest.entries.at(2);
  ASSERT_EQ(content.name, "content");

  // The upgrade as it goes when nothing cuts it: content by its changed texture and its directory.
  std::size_t mark = settled_sent().size();
  ASSERT_EQ(whole.run(arguments(slow_base())).status, 0);
  const std::uint64_t uncut = package_bytes(since(settled_sent(), mark), manifest, "content");
  // The changed texture (3 of content's 7.9 MB) and the directory, read with enough of the archive's end
  // to tell the link's rate.
  ASSERT_LT(uncut, content.size * 3 / 4) << "the upgrade is a differential one";

  // Cut once a megabyte of the texture is kept.
  const fs::path root = cut_off.install_root();
  ASSERT_TRUE(launch_cut(cut_off, slow_base(), [&] { return held_by_partial(root, content.hash, content.size) >= (1 << 20); }));
  const std::uint64_t kept = held_by_partial(root, content.hash, content.size);
  ASSERT_LT(kept, uncut);
  mark = settled_sent().size();
  const auto next = cut_off.run(arguments(slow_base()));
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_LE(package_bytes(since(settled_sent(), mark), manifest, "content"), uncut - kept);

  const fs::path folder = root / "Versions" / manifest.version;
  EXPECT_THAT(installation_faults(next_plan, folder), IsEmpty());
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    const fs::path relative = fs::relative(item.path(), folder);
    EXPECT_EQ(read_test_file(item.path()), read_test_file(whole.install_root() / "Versions" / manifest.version / relative))
        << relative;
  }
  EXPECT_FALSE(fs::exists(root / "Versions/version-resume-1-linux"));
}

// Where a call puts what it writes: the file of its descriptor, or the name it creates, links or renames
// to (the last path it names, below the folder of the descriptor before it when relative).
std::string destination(const Moment& moment) {
  static const std::set<std::string> naming = {"openat", "linkat", "renameat", "renameat2", "rename", "mkdirat",
                                               "symlinkat"};
  const std::string& line = moment.line;
  if (!naming.contains(moment.syscall)) {
    if (moment.syscall != "copy_file_range") return moment.path;
    // copy_file_range(IN<source>, NULL, OUT<destination>, ...)
    const auto second = line.find('<', line.find('>') + 1);
    return line.substr(second + 1, line.find('>', second) - second - 1);
  }
  const auto end = line.rfind(") = ");
  const auto close = line.rfind('"', end);
  const auto open = line.rfind('"', close - 1);
  const std::string name = line.substr(open + 1, close - open - 1);
  if (name.starts_with('/')) return name;
  const auto folder_end = line.rfind('>', open);
  const auto folder_begin = line.rfind('<', folder_end);
  return line.substr(folder_begin + 1, folder_end - folder_begin - 1) + "/" + name;
}

bool writes_data(const Moment& moment) {
  if (moment.syscall == "openat") return moment.line.find("O_CREAT") != std::string::npos;
  return moment.syscall != "syncfs" && moment.syscall != "fsync" && moment.syscall != "recvfrom" &&
         moment.syscall != "sendto" && moment.syscall != "connect" && moment.syscall != "flock";
}

// Each package marker that a launch writes comes after a flush of the file system (syncfs) that began
// after the last write of that package's files and ended before the marker was made, or after the
// version's completion mark (the channel copy), which from then on says what the version holds.
std::vector<std::string> marker_order_faults(const std::vector<Moment>& moments, const ReleaseSpec& plan,
                                             const fs::path& folder) {
  std::map<std::string, std::size_t> last_write;  // by package: where its last write ended
  std::map<std::string, std::size_t> marker;      // by package: where its marker was made
  std::optional<std::size_t> completed;           // where the channel copy was in place
  const auto files = expected_files(plan, folder);
  for (const Moment& moment : moments) {
    if (!writes_data(moment)) continue;
    const fs::path written = destination(moment);
    if (written == folder / fmt::format("{}.manifest", player) && !completed) completed = moment.ended;
    if (const auto file = files.find(written); file != files.end()) {
      last_write[file->second.first] = std::max(last_write[file->second.first], moment.ended);
    }
    const std::string name = written.filename().string();
    if (written.parent_path() == folder && moment.syscall == "openat" && name.starts_with('.') &&
        name.ends_with(".unpacked")) {
      marker.try_emplace(name.substr(1, name.size() - std::string_view(".unpacked").size() - 1), moment.began);
    }
  }
  std::vector<std::string> faults;
  for (const auto& [package, written] : last_write) {
    const auto made = marker.find(package);
    if (made == marker.end()) {
      faults.push_back(package + ": no marker written");
      continue;
    }
    const bool flushed = std::ranges::any_of(moments, [&](const Moment& moment) {
      return moment.syscall == "syncfs" && moment.began > written && moment.ended < made->second;
    });
    const bool after_completion = completed && *completed < made->second;
    if (!flushed && !after_completion) {
      faults.push_back(package + ": its marker came before a flush of its files and before the completion mark");
    }
  }
  return faults;
}

TEST_F(Resume, AMarkerIsWrittenOnlyAfterItsPackagesFilesWereFlushed) {
  if (!can_trace()) GTEST_SKIP() << "strace is missing or may not trace here";
  const ReleaseSpec first = resume_release("version-resume-1-linux", true, 1);
  publish(first);
  const LaunchSandbox sandbox;
  ProcessOptions options;
  options.working_folder = sandbox.folder();
  options.environment = sandbox.environment();
  std::vector<std::string> argv{sandbox.bootstrapper().string()};
  for (auto& argument : arguments(fast_base())) argv.push_back(std::move(argument));

  ProcessResult result;
  const auto cold = trace_moments(argv, options, result);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto cold_faults = marker_order_faults(cold, first, sandbox.install_root() / "Versions/version-resume-1-linux");
  EXPECT_THAT(cold_faults, IsEmpty()) << "cold install";

  // An upgrade links unchanged entries in, unpacks the changed ones and copies unchanged packages.
  const ReleaseSpec second = resume_release("version-resume-2-linux", true, 5);
  publish(second);
  const auto upgrade = trace_moments(argv, options, result);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto upgrade_faults =
      marker_order_faults(upgrade, second, sandbox.install_root() / "Versions/version-resume-2-linux");
  EXPECT_THAT(upgrade_faults, IsEmpty()) << "differential upgrade";
}

}  // namespace
}  // namespace velkin::testing
