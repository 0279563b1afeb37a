#pragma once
// Releases of the player and studio channels on one nginx, for campaigns that install and then upgrade:
// the first one, one that changes only the executables (an upgrade copies the asset folders from the
// installed version) and one whose bootstrapper also differs from the program under test (an upgrade
// replaces the running copy); then the first one again as our packer writes archives, and a packed one
// after it that also changes one file of the content package and adds one (an upgrade fetches only
// those entries and rebuilds the rest of the package from the installed files). Their clients are the
// demo client, their asset packages the same 1.5 MB of incompressible bytes and a few small files. Also
// what a complete installation of each holds, checked file by file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "release/manifest.hpp"
#include "support/fault_server.hpp"
#include "support/nginx.hpp"
#include "support/temp_folder.hpp"

namespace velkin::testing {

enum class Step { First, Reusing, Replacing, PackedFirst, Differential };

// One file of a complete installation.
struct ExpectedFile {
  std::string contents;
  bool executable = false;
};

class UpgradeReleases {
 public:
  UpgradeReleases();

  // The base URL that serves the step's release (as the only release there is).
  std::string base_url(Step step) const;
  // The first release again, its "content" package sent at about 400 KB/s (some 4 seconds).
  std::string slow_base_url() const;
  std::string version(Step step) const;
  // The folder served as the step's "deploy" folder (CHANNEL/manifest.txt, VERSION/PACKAGE.zip).
  std::filesystem::path release_folder(Step step) const;
  // The files a complete installation of the step's player channel holds, by path relative to the
  // version folder, and the canonical text of its manifest (what the completion mark holds).
  const std::map<std::string, ExpectedFile>& files(Step step) const;
  const std::string& manifest_text(Step step) const;
  // The bootstrapper the release carries.
  const std::string& bootstrapper(Step step) const { return files(step).at("VelkinBootstrapper").contents; }
  // The step's manifest of the player channel.
  const Manifest& manifest(Step step) const { return release(step).manifest; }

  const NginxServer& nginx() const { return *nginx_; }

 private:
  struct Release {
    std::string version;
    std::map<std::string, ExpectedFile> files;
    std::string manifest_text;
    Manifest manifest;
  };
  const Release& release(Step step) const { return releases_.at(static_cast<int>(step)); }

  TempFolder folder_;
  std::vector<Release> releases_;
  std::unique_ptr<NginxServer> nginx_;
};

// Serves every file of the step's release below "/deploy/" on `server` (whose url("") is then its base
// URL), each archive with `archives`: a delay, say, that stands for a long round trip.
void serve_release(FaultServer& server, const UpgradeReleases& releases, Step step, const Reply& archives = {});

// What is wrong with the installation of `step` below `root`, one line per fault; empty when it is
// complete and correct: every file of every package equal to its entry (executables executable), the
// completion mark in place, and (when `alone`) no other version folder left beside it.
std::vector<std::string> installation_faults(const std::filesystem::path& root, const UpgradeReleases& releases,
                                             Step step, bool alone = true);

// FNV-1a (64 bits) of the bytes, as the demo client lists the files of its working folder.
std::uint64_t fnv1a(std::string_view bytes);

// Compares the listing that a demo client wrote of its working folder (VELKIN_DEMO_CLIENT_TREE) with the
// files of a complete installation; one line per missing or different file.
std::vector<std::string> started_tree_faults(const std::string& listing,
                                             const std::map<std::string, ExpectedFile>& files);

}  // namespace velkin::testing
