#pragma once
// The built bootstrapper run end to end: releases on nginx whose clients are the demo client, and a copy
// of the program in a fresh folder with a home of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/manifest.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/release_builder.hpp"
#include "support/temp_folder.hpp"

namespace velkin::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// The version every release below carries; long enough that the window's "ready, version ..." line is
// wider than any stage line before it.
inline constexpr std::string_view launch_release_version = "version-e2e-launch-test-linux";
inline constexpr std::string_view replacing_release_version = "version-e2e-replacing-linux";

// One nginx that serves the same player and studio release under several bases. Its client executables
// are the demo client; its bootstrapper is the program under test, byte for byte, so installing never
// replaces the copy that runs; its "content" package is about 1.5 MB of incompressible bytes.
class ReleaseServer {
 public:
  ReleaseServer();

  // The release as it should be.
  std::string base_url() const;
  // The same release, its "content" package sent at about 160 KB/s (some 10 seconds).
  std::string slow_base_url() const;
  // A manifest whose "content" entry names another hash than its archive has.
  std::string broken_hash_base_url() const;
  // A manifest without a version line.
  std::string broken_manifest_base_url() const;
  // A release of `replacing_release_version` whose bootstrapper differs from the program under test
  // (a byte appended), so that installing it replaces the running copy.
  std::string replacing_base_url() const;

  const NginxServer& nginx() const { return *nginx_; }
  // The good release's manifest of a channel ("LinuxPlayer64", "LinuxStudio64").
  const Manifest& manifest(const std::string& channel) const { return manifests_.at(channel); }

 private:
  TempFolder folder_;
  std::map<std::string, Manifest> manifests_;
  std::unique_ptr<NginxServer> nginx_;
};

// The bytes of the built bootstrapper.
std::string bootstrapper_bytes();

// A player and studio release whose clients are the demo client, whose bootstrapper is `bootstrapper`
// (the program under test, byte for byte, so that installing never replaces the copy that runs) and
// whose "content" package holds about 1.5 MB of incompressible bytes.
ReleaseSpec demo_release(std::string_view version, const std::string& bootstrapper = bootstrapper_bytes());

// Puts the content that a client folder must hold (content folders and the six sky faces) into `folder`.
void write_client_content(const std::filesystem::path& folder);

// A copy of the built bootstrapper (or of `program`) in bin/ of a fresh folder, run with HOME in that folder.
class LaunchSandbox {
 public:
  explicit LaunchSandbox(const std::filesystem::path& program = bootstrapper_path());

  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path home() const { return folder_ / "home"; }
  std::filesystem::path bin() const { return folder_ / "bin"; }
  std::filesystem::path bootstrapper() const { return bin() / "VelkinBootstrapper"; }
  // Where the program installs with this home.
  std::filesystem::path install_root() const { return home() / ".velkin"; }
  std::filesystem::path version_folder() const { return install_root() / "Versions" / launch_release_version; }
  std::filesystem::path applications() const { return home() / ".local/share/applications"; }
  // Where a started demo client writes what it was given.
  std::filesystem::path client_record() const { return folder_ / "client-record"; }
  // The launch logs below the install root; none when there is no logs folder.
  std::vector<std::filesystem::path> logs() const;

  // The variables of a run: HOME and the XDG folders inside this folder, the other install root
  // candidates and the display unset, the demo client's record file.
  Environment environment() const;

  // Runs the copy with `arguments` in this folder, with environment() changed by `changes`.
  ProcessResult run(const std::vector<std::string>& arguments, const Environment& changes = {}) const;
  // The same with another program, such as the copy that an install put below the install root.
  ProcessResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const Environment& changes = {}) const;

  // Puts wrappers in front of the programs, found through PATH, that append each call ("<program>
  // <arguments>", one a line) to commands_log() and then run the real program; search_path() is the
  // PATH that finds the wrappers first.
  void record_commands(const std::vector<std::string>& programs) const;
  std::filesystem::path commands_log() const { return folder_ / "commands.log"; }
  std::string search_path() const;

 private:
  TempFolder folder_;
};

// A suite whose tests share one release server, each test in a sandbox of its own; skipped without nginx.
class ReleaseServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NginxServer::available()) server_ = new ReleaseServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "nginx is not installed";
  }

  static inline ReleaseServer* server_ = nullptr;
  LaunchSandbox sandbox_;
};

}  // namespace velkin::testing
