// The kill sweep: a console launch is killed (SIGKILL) at one moment of a cold install, of an upgrade
// that reuses the installed assets, of an upgrade that replaces the bootstrapper and of an upgrade that
// fetches only the changed entries of a package, and the next launch must end with a complete and correct
// installation, start the client from it and leave a runnable bootstrapper; no client may ever start from
// an incomplete version. The next launch must also go on from what the killed one kept: it fetches nothing
// of a package whose marker was written, and of the others no more than their partial downloads lack.
// The moments are system calls of any of the program's threads (strace): every call that touches the
// completion files, the markers, the bootstrapper beside the launcher or the old version, with its
// neighbours, and calls spread over the rest (bytes received and kept included).
//
// By default a few chosen moments of each run; VELKIN_KILL_SWEEP=full runs the whole sweep and
// VELKIN_KILL_SWEEP=all kills at every call (scripts/reliability.sh runs them and prints the figures).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "support/demo_client.hpp"
#include "support/fault_server.hpp"
#include "support/kept_bytes.hpp"
#include "support/launch_sandbox.hpp"
#include "support/nginx.hpp"
#include "support/syscall_kill.hpp"
#include "support/upgrade_releases.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view link = "velkin-player:gameinfo:T1cket+placeid:7";
constexpr std::size_t full_sweep_moments = 80;

enum class Sweep { Short, Full, All };

Sweep sweep_from_environment() {
  const char* value = std::getenv("VELKIN_KILL_SWEEP");
  if (value == nullptr) return Sweep::Short;
  if (std::string_view(value) == "all") return Sweep::All;
  return std::string_view(value) == "full" ? Sweep::Full : Sweep::Short;
}

struct Scenario {
  std::string tag;  // the test's name
  std::string name;
  std::optional<Step> installed;  // what is installed before the launch that is killed
  Step target;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The moments once each: threads that make the same call on the same file for the same time are one
// moment to a kill (it comes in whichever gets there first).
std::vector<Moment> distinct(const std::vector<Moment>& moments) {
  std::set<std::tuple<std::string, std::string, int>> seen;
  std::vector<Moment> result;
  for (const auto& moment : moments) {
    if (seen.insert({moment.syscall, moment.path, moment.occurrence}).second) result.push_back(moment);
  }
  return result;
}

class KillSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() {
    if (NginxServer::available() && can_trace()) releases_ = new UpgradeReleases();
  }
  static void TearDownTestSuite() {
    delete releases_;
    releases_ = nullptr;
  }
  void SetUp() override {
    if (releases_ == nullptr) GTEST_SKIP() << "nginx is not installed, or strace is missing or may not trace here";
    // On bare loopback an upgrade weighs the link against rebuilding a changed package from the installed
    // files and, launch by launch as the machine's load goes, may fetch it whole instead, which passes by
    // the moments of the rebuild that the recorded run went through. A round trip of 50 ms before each
    // archive's answer makes the rebuild win in every run.
    if (GetParam().target == Step::Differential) {
      far_ = std::make_unique<FaultServer>();
      serve_release(*far_, *releases_, Step::Differential, Reply{.delay = 50ms});
    }
  }

  fs::path run_folder() const { return work_ / "run"; }
  fs::path home() const { return run_folder() / "home"; }
  fs::path root() const { return home() / ".velkin"; }
  fs::path bootstrapper() const { return run_folder() / "bin/VelkinBootstrapper"; }
  fs::path new_version_folder() const { return root() / "Versions" / releases_->version(GetParam().target); }

  // A launch's options: the sandbox's variables with HOME in the run folder, the client's record and
  // tree listing under `tag`.
  ProcessOptions options(const std::string& tag) const {
    ProcessOptions options;
    options.working_folder = run_folder();
    for (const auto& [name, value] : sandbox_.environment()) options.environment[name] = value;
    options.environment["HOME"] = home().string();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      options.environment[name] = std::nullopt;
    }
    options.environment[demo_record_variable] = (work_ / (tag + "-record")).string();
    options.environment["VELKIN_DEMO_CLIENT_TREE"] = (work_ / (tag + "-tree")).string();
    options.time_limit = 60s;
    return options;
  }
  std::vector<std::string> argv(Step step) const {
    const std::string base = far_ && step == GetParam().target ? far_->url("") : releases_->base_url(step);
    return {bootstrapper().string(), "--console", "--base", base, std::string(link)};
  }

  // The run folder as the scenario starts: a copy of the program in bin/, and the earlier release
  // installed when the scenario has one. Made once, then copied before every run.
  void make_template() {
    fs::create_directories(run_folder() / "bin");
    fs::copy_file(bootstrapper_path(), bootstrapper());
    fs::permissions(bootstrapper(), fs::perms(0755));
    fs::create_directories(home());
    if (const auto installed = GetParam().installed) {
      const auto result = run_process(argv(*installed), options("template"));
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      ASSERT_THAT(installation_faults(root(), *releases_, *installed), ::testing::IsEmpty());
    }
    fs::rename(run_folder(), work_ / "template");
    reset();
  }
  void reset() const {
    std::error_code ignored;
    fs::remove_all(run_folder(), ignored);
    for (const char* tag : {"killed", "next"}) {
      for (const char* kind : {"-record", "-tree"}) fs::remove(work_ / (std::string(tag) + kind), ignored);
    }
    const auto copied = run_process({"cp", "-a", (work_ / "template").string(), run_folder().string()});
    ASSERT_EQ(copied.status, 0) << copied.err;
  }

  // Whether a demo client started under `tag` was started from a complete installation; nothing to say
  // when none started.
  std::vector<std::string> start_faults(const std::string& tag) const {
    const fs::path tree = work_ / (tag + "-tree");
    if (!fs::exists(tree)) return {};
    return started_tree_faults(read_test_file(tree), releases_->files(GetParam().target));
  }

  // The requests that the target's server recorded so far: nginx's lines of bytes sent, or what the far
  // server received.
  std::size_t requests_so_far() const { return far_ ? far_->requests().size() : releases_->nginx().sent().size(); }

  // The same, once a killed launch's requests have all been recorded (nginx logs a request when its
  // connection ends, a moment after the kill).
  std::size_t settled_requests() const {
    std::size_t count = requests_so_far();
    for (int wait = 0; wait < 10; ++wait) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = requests_so_far();
      if (now == count) break;
      count = now;
    }
    return count;
  }

  // The bytes of the package's archive that the target's server sent after its first `before` requests,
  // and those requests as it recorded them.
  std::pair<std::uint64_t, std::vector<std::string>> fetched_since(std::size_t before,
                                                                   const std::string& package) const {
    const Step target = GetParam().target;
    std::vector<std::string> lines;
    if (far_) {
      auto requests = far_->requests();
      requests.erase(requests.begin(),
                     requests.begin() + static_cast<std::ptrdiff_t>(std::min(before, requests.size())));
      const std::string archive = fmt::format("/deploy/{}/{}.zip", releases_->version(target), package);
      const fs::path file = releases_->release_folder(target) / releases_->version(target) / (package + ".zip");
      for (const auto& request : requests) {
        if (request.target == archive) lines.push_back(request.line + " " + request.header("range").value_or(""));
      }
      return {asked_bytes(requests, archive, fs::file_size(file)), lines};
    }
    auto sent = releases_->nginx().sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min(before, sent.size())));
    const std::string archive = fmt::format("/{}/{}.zip ", releases_->version(target), package);
    for (const auto& line : sent) {
      if (line.find(archive) != std::string::npos) lines.push_back(line);
    }
    return {sent_bytes(sent, archive), lines};
  }

  // Kills a launch at the moment, launches again and returns what is wrong afterwards (nothing: recovered).
  // `reached` tells whether the killed launch got as far as the moment.
  std::vector<std::string> cut_and_recover(const Moment& moment, bool& reached) {
    reset();
    const Step target = GetParam().target;
    const auto killed = run_killed_at(moment, argv(target), options("killed"));
    reached = killed.status == 128 + SIGKILL;
    std::vector<std::string> faults;
    if (!fs::is_regular_file(bootstrapper())) {
      faults.push_back("no bootstrapper left to launch");
      return faults;
    }
    const auto missing = still_missing(root(), releases_->manifest(target));
    const std::size_t requests_before = settled_requests();
    const auto next = run_process(argv(target), options("next"));
    if (next.status != 0) faults.push_back(fmt::format("the next launch ended with {}: {}", next.status, next.err));
    const auto record = wait_for_demo_record(work_ / "next-record", 10s);
    if (!record) {
      faults.push_back("the next launch started no client");
    } else if (record->working_folder != new_version_folder().string()) {
      faults.push_back("the client started in " + record->working_folder);
    }
    for (auto& fault : start_faults("next")) faults.push_back(std::move(fault));
    // A client that the killed launch started (it can get that far) started before the next launch did.
    for (auto& fault : start_faults("killed")) faults.push_back("killed launch: " + fault);
    for (auto& fault : installation_faults(root(), *releases_, target)) faults.push_back(std::move(fault));
    if (read_test_file(bootstrapper()) != releases_->bootstrapper(target)) {
      faults.push_back("the bootstrapper is not the release's");
    }
    const auto where = run_process({bootstrapper().string(), "--where"}, options("where"));
    if (where.status != 0 || where.out != root().string() + "\n") {
      faults.push_back(fmt::format("the bootstrapper does not run: status {} {}", where.status, where.err));
    }
    for (const auto& [package, bytes] : missing) {
      const auto [fetched, requests] = fetched_since(requests_before, package);
      if (fetched <= bytes) continue;
      std::string text = fmt::format("the next launch fetched {} bytes of {}, of which the killed one had kept all but {}:",
                                     fetched, package, bytes);
      for (const auto& line : requests) text += "\n      " + line;
      faults.push_back(std::move(text));
    }
    return faults;
  }

  // Calls around the completion files, the markers, the bootstrapper beside the launcher, the version
  // folders and the lock.
  bool is_key(const Moment& moment) const {
    const std::string& path = moment.path;
    if (path.empty()) return false;
    return path.ends_with(".manifest") || path.ends_with("AppSettings.xml") || path.ends_with("/manifest.txt") ||
           path.ends_with(".unpacked") || path.starts_with((run_folder() / "bin").string()) ||
           path.ends_with("install.lock") || fs::path(path).parent_path() == root() / "Versions";
  }

  std::vector<Moment> choose(const std::vector<Moment>& cuts, Sweep sweep) const {
    if (sweep == Sweep::All) return cuts;
    std::set<std::size_t> chosen;
    if (sweep == Sweep::Short) {
      // The completion mark being written, the first bytes received, the first removal of the old
      // version, the content package's marker being written, the first bytes kept in a partial download
      // and the first file linked in from the older version; and for the replacing upgrade the moments
      // between moving the running program aside and writing its successor.
      const std::string mark = (new_version_folder() / "LinuxPlayer64.manifest").string();
      const std::string content_marker = (new_version_folder() / ".content.unpacked").string();
      const std::string program = bootstrapper().string();
      const std::string downloads = (root() / "Downloads").string();
      std::set<std::string> first_of;
      for (std::size_t i = 0; i < cuts.size(); ++i) {
        const Moment& cut = cuts[i];
        const bool created = cut.syscall == "openat" && cut.line.find("O_CREAT") != std::string::npos;
        const bool received = cut.syscall == "recvfrom";
        const bool removed = (cut.syscall == "unlink" || cut.syscall == "unlinkat") &&
                             cut.path.starts_with((root() / "Versions").string());
        const bool kept = cut.syscall == "pwrite64" && cut.path.starts_with(downloads);
        const bool linked = cut.syscall == "linkat";
        const bool first = (received || removed || kept || linked) && first_of.insert(cut.syscall).second;
        if ((cut.syscall == "write" && cut.path == mark) || first || (created && cut.path == content_marker) ||
            (cut.syscall == "rename" && cut.path == program) || (created && cut.path == program)) {
          chosen.insert(i);
        }
      }
    } else {
      for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (!is_key(cuts[i])) continue;
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i + 2 && j < cuts.size(); ++j) chosen.insert(j);
      }
      // Then calls spread evenly over the whole run, up to the sweep's size.
      const std::size_t wanted = std::max(full_sweep_moments, chosen.size() + 20);
      const std::size_t step = std::max<std::size_t>(1, cuts.size() / (wanted - chosen.size()));
      for (std::size_t i = step / 2; i < cuts.size() && chosen.size() < wanted; i += step) chosen.insert(i);
    }
    std::vector<Moment> result;
    for (const auto i : chosen) result.push_back(cuts[i]);
    return result;
  }

  static inline UpgradeReleases* releases_ = nullptr;
  std::unique_ptr<FaultServer> far_;  // serves the target's release in place of nginx, a round trip away
  LaunchSandbox sandbox_;
  TempFolder work_;
};

TEST_P(KillSweep, EveryMomentRecovers) {
  make_template();
  if (HasFatalFailure()) return;
  const Step target = GetParam().target;
  ProcessResult recorded;
  const auto cuts = distinct(trace_moments(argv(target), options("killed"), recorded));
  ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
  ASSERT_THAT(installation_faults(root(), *releases_, target), ::testing::IsEmpty());

  const Sweep sweep = sweep_from_environment();
  const auto chosen = choose(cuts, sweep);
  ASSERT_GE(chosen.size(), sweep == Sweep::Short ? 2u : 50u);
  const auto started = std::chrono::steady_clock::now();
  std::size_t reached = 0, recovered = 0, tried_again = 0;
  std::vector<std::string> failures, not_reached;
  for (const auto& cut : chosen) {
    // Each moment is tried again when a run passed it by, up to three runs; what any of them left wrong
    // counts.
    bool got_there = false;
    std::vector<std::string> faults;
    for (int attempt = 0; attempt < 3 && !got_there; ++attempt) {
      tried_again += attempt > 0 ? 1 : 0;
      for (auto& fault : cut_and_recover(cut, got_there)) faults.push_back(std::move(fault));
      if (HasFatalFailure()) return;
    }
    reached += got_there ? 1 : 0;
    if (!got_there) not_reached.push_back(fmt::format("{} #{} of {}", cut.syscall, cut.occurrence, cut.path));
    if (faults.empty()) {
      ++recovered;
      continue;
    }
    std::string text = fmt::format("killed {}at {} #{} of {} ({}):", got_there ? "" : "(not reached) ", cut.syscall,
                                   cut.occurrence, cut.path, cut.line.substr(0, 160));
    for (const auto& fault : faults) text += "\n    " + fault;
    failures.push_back(text);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string figures =
      fmt::format("{}: {} moments in the run, {} tried ({} reached, {} tries again), {} recovered, {:.0f} s",
                  GetParam().name, cuts.size(), chosen.size(), reached, tried_again, recovered, seconds);
  std::cout << figures << "\n";
  RecordProperty("figures", figures);
  EXPECT_GE(reached, chosen.size() * 9 / 10) << "most chosen moments must be reached: " << figures
                                             << "; not reached: " << fmt::format("{}", fmt::join(not_reached, "; "));
  EXPECT_THAT(failures, ::testing::IsEmpty()) << figures;
}

INSTANTIATE_TEST_SUITE_P(
    Launches, KillSweep,
    ::testing::Values(Scenario{"ColdInstall", "cold install", std::nullopt, Step::First},
                      Scenario{"UpgradeReusingAssets", "upgrade reusing the assets", Step::First, Step::Reusing},
                      Scenario{"UpgradeReplacingTheBootstrapper", "upgrade replacing the bootstrapper", Step::First,
                               Step::Replacing},
                      Scenario{"DifferentialUpgrade", "upgrade fetching only the changed entries", Step::PackedFirst,
                               Step::Differential}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.tag; });

}  // namespace
}  // namespace velkin::testing
