/*
 * Runs a repair from the command line: it settles which root may be written to, hands the work to
 * repair() and turns the outcome into console lines and an exit status. While repair() runs it
 * talks back through ConsoleRepairReporter, whose findings are worded by finding_line; the closing
 * line comes from repair_summary. Progress and findings go to the output stream and failures to
 * the error stream, so run_repair_mode flushes one before writing the last lines to the other.
 */
#include "launch/repair_mode.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "launch/launch_driver.hpp"
#include "update/install_root.hpp"

namespace velkin {
namespace {

// Decimal megabytes, not 1024-based: 1,200,000 bytes read "1.2 MB", and anything under 50,000
// bytes reads "0.0 MB".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

std::string shown(const std::filesystem::path& path) { return printable(utf8_lossy(path.native())); }

class ConsoleRepairReporter final : public RepairReporter {
 public:
  explicit ConsoleRepairReporter(ConsoleStreams console) : console_(console) {}

  void waiting() override { print(console_.out, "{}\n", waiting_for_another_launch); }
  void release_moved_on(std::string_view installed, std::string_view offered) override {
    print(console_.out, "the server now offers {}: a launch would upgrade to it, this repair keeps {}\n",
          printable(offered), printable(installed));
  }
  void checking(std::string_view version, const std::filesystem::path& root) override {
    // found() is not told the version, so it is kept from here for the lines about unexpected
    // files. It is copied into a string because the view need not outlive this call.
    version_ = version;
    print(console_.out, "checking {} in {}\n", printable(version), shown(root));
  }
  void found(const Finding& finding) override { print(console_.out, "{}\n", finding_line(finding, version_)); }
  void not_checked(std::string_view package, std::string_view why) override {
    print(console_.err, "could not check {}: {}\n", printable(package), printable(why));
  }
  void not_repaired(std::string_view package, std::string_view why) override {
    print(console_.err, "could not repair {}: {}\n", printable(package), printable(why));
  }
  void downloading_whole(std::string_view package, std::string_view why) override {
    print(console_.out, "downloading {} whole: {}\n", printable(package), printable(why));
  }
  void not_whole(std::string_view why) override {
    print(console_.err, "the installation is not whole: {}\n", printable(why));
  }

 private:
  ConsoleStreams console_;
  std::string version_;
};

}  // namespace

RepairServices release_server_repair_services() {
  LaunchServices server = LaunchServices::release_server();
  RepairServices services;
  // Only the three fetchers are carried over, moved because `server` ends with this function.
  services.fetch_manifest = std::move(server.fetch_manifest);
  services.fetch_package = std::move(server.fetch_package);
  services.fetch_ranges = std::move(server.fetch_ranges);
  return services;
}

std::string finding_line(const Finding& finding, std::string_view version) {
  // Cleaned once here, so that each case below can insert the path as it is.
  const std::string path = printable(utf8_lossy(finding.path));
  switch (finding.fault) {
    case Fault::Missing: return fmt::format("missing {}", path);
    case Fault::NotAFile: return fmt::format("damaged {}: not a regular file", path);
    case Fault::Unreadable: return fmt::format("damaged {}: it cannot be read", path);
    case Fault::Size: return fmt::format("damaged {}: {} bytes, {} expected", path, finding.size, finding.expected_size);
    case Fault::Contents: return fmt::format("damaged {}: its contents changed", path);
    case Fault::NotExecutable: return fmt::format("damaged {}: not executable", path);
    case Fault::Unexpected: return fmt::format("unexpected {}: not part of {}, left as it is", path, printable(version));
  }
  // Reached only by a value that none of the cases names; the line is then the bare path.
  return path;
}

std::string repair_summary(const RepairOutcome& outcome) {
  // Both conditions count: with no damage found but the installation not whole, the line below is
  // used and reads "0 files repaired, ...". One repaired file and 1,200,000 bytes give "1 file
  // repaired, 1.2 MB fetched".
  if (outcome.damaged == 0 && outcome.whole) return fmt::format("nothing to repair, {} fetched", megabytes(outcome.fetched));
  return fmt::format("{} {} repaired, {} fetched", outcome.repaired, outcome.repaired == 1 ? "file" : "files",
                     megabytes(outcome.fetched));
}

int run_repair_mode(const RepairMode& mode, const RepairServices& services, ConsoleStreams console) {
  const std::filesystem::path root = install_root_without_creating();
  // As for a launch: a root that another user controls is not ours to write into.
  if (const auto why = unsafe_install_root(root)) {
    print(console.err, "not using {}: {}\n", shown(root), *why);
    return 1;
  }
  const std::string_view channel = channel_name(ReleaseOs::Linux, mode.target);
  // Stays empty when the root is not a directory. That case and a repair that found nothing
  // installed end in the same message below.
  std::optional<RepairOutcome> outcome;
  if (is_directory_following(root)) {
    ConsoleRepairReporter reporter(console);
    auto repaired = repair(root, mode.target, mode.base_url, services, reporter);
    if (!repaired) {
      // Progress lines may still sit in the output buffer; flushing them first keeps the failure
      // after them when both streams share a terminal.
      std::fflush(console.out);
      print(console.err, "repair failed: {}\n", printable(repaired.error().display()));
      return 1;
    }
    outcome = std::move(*repaired);
  }
  if (!outcome || !outcome->installed) {
    print(console.err, "{} is not installed in {}: a launch installs it\n", channel, shown(root));
    return 1;
  }
  // The same in the other direction: the reporter's error lines come out before the summary.
  std::fflush(console.err);
  print(console.out, "{}\n", repair_summary(*outcome));
  // The state at the end decides, not the number of findings: damage that was fully repaired still
  // gives 0.
  return outcome->whole ? 0 : 1;
}

}  // namespace velkin
