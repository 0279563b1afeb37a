/*
 * Builds what launch tests run against: an nginx server offering a good release and variants of
 * it, and a throwaway home in which a copied program is started. ReleaseServer first writes the
 * releases to its temporary folder, then creates the server with a location for each variant.
 * LaunchSandbox starts programs with its own environment, over which a caller's changes win.
 * record_commands() and search_path() belong together: the first writes wrapper scripts, the
 * second puts their folder in front of PATH.
 */
#include "support/launch_sandbox.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <random>

#include "base/process.hpp"
#include "release/manifest.hpp"
#include "support/demo_client.hpp"
#include "support/release_builder.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t executable_mode = 0100755;

std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes on every run, and such bytes hardly compress, so an
  // archive holding them stays large.
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Another release folder that shares the good one's archives but lists other manifests.
void write_variant(const fs::path& good, const fs::path& variant, const std::map<std::string, std::string>& manifests) {
  fs::create_directories(variant);
  // The archives are reached through a link to the good release's version folder, so a variant
  // costs little more than its manifests.
  fs::create_directory_symlink(good / launch_release_version, variant / launch_release_version);
  for (const auto& [channel, text] : manifests) write_test_file(variant / channel / "manifest.txt", text);
}

}  // namespace

std::string bootstrapper_bytes() { return read_test_file(bootstrapper_path()); }

ReleaseSpec demo_release(std::string_view version, const std::string& bootstrapper) {
  // Starts from the general client release and swaps the contents of the program packages for real
  // executables: the given bootstrapper, and the demo client as both player and studio. The
  // content package keeps its entries and gains a large noise file.
  ReleaseSpec plan = client_release(std::string(version));
  const std::string demo = read_test_file(demo_client_path());
  // Stored, not deflated: packing ten megabytes of program takes a while otherwise.
  package(plan, "bootstrapper").entries = {{"VelkinBootstrapper", bootstrapper, executable_mode, false}};
  package(plan, "client").entries = {{"VelkinPlayerBeta", demo, executable_mode, true}};
  package(plan, "studio").entries = {{"VelkinStudio", demo, executable_mode, true}};
  package(plan, "content").entries.push_back({"textures/noise.tex", noise(1536 * 1024), 0100644, false});
  return plan;
}

void write_client_content(const fs::path& folder) {
  for (const char* item :
       {"fonts/sans.ttf", "scripts/main.lua", "sky/stars.txt", "textures/stone.tex", "animations/walk.anim"}) {
    write_test_file(folder / "content" / item, "x");
  }
  for (const char* face : {"rt", "lf", "up", "dn", "bk", "ft"}) {
    write_test_file(folder / "platformcontent/pc/textures/sky" / (std::string("sky512_") + face + ".tex"), face);
  }
}

ReleaseServer::ReleaseServer() {
  const fs::path good = folder_ / "good";
  manifests_ = write_release(good, demo_release(launch_release_version));
  // One newline is added to this release's bootstrapper, so its bytes differ from those of the
  // good release.
  ReleaseSpec replacing = demo_release(replacing_release_version);
  package(replacing, "bootstrapper").entries.front().contents += '\n';
  write_release(folder_ / "replacing", replacing);

  std::map<std::string, std::string> broken;
  // The manifest is taken by value, so changing the content hash here leaves manifests_ describing
  // the good release.
  for (auto [channel, manifest] : manifests_) {
    for (auto& entry : manifest.entries) {
      if (entry.name == "content") entry.hash = std::string(64, '0');
    }
    broken[channel] = render_manifest(manifest);
  }
  write_variant(good, folder_ / "broken-hash", broken);
  write_variant(good, folder_ / "broken-manifest",
                {{"LinuxPlayer64", "release 7\n"}, {"LinuxStudio64", "release 7\n"}});

  NginxOptions options;
  options.release = good;
  // In nginx an exact "location =" wins over a prefix, so only content.zip is slowed and the rest
  // of /slow comes at full speed. The limit is per connection: the 1536 KiB of noise alone take
  // about 1536 / 160 = 9.6 seconds over one connection, which leaves time to act during the
  // download.
  options.extra_server_config = fmt::format(
      "    location /slow/deploy/ {{ alias {0}/; }}\n"
      "    location = /slow/deploy/{1}/content.zip {{ alias {0}/{1}/content.zip; limit_rate 160k; }}\n"
      "    location /broken-hash/deploy/ {{ alias {2}/broken-hash/; }}\n"
      "    location /broken-manifest/deploy/ {{ alias {2}/broken-manifest/; }}\n"
      "    location /replacing/deploy/ {{ alias {2}/replacing/; }}\n",
      good.string(), launch_release_version, folder_.path().string());
  nginx_ = std::make_unique<NginxServer>(std::move(options));
}

std::string ReleaseServer::base_url() const { return nginx_->base_url(); }
std::string ReleaseServer::slow_base_url() const { return nginx_->base_url() + "/slow"; }
std::string ReleaseServer::broken_hash_base_url() const { return nginx_->base_url() + "/broken-hash"; }
std::string ReleaseServer::broken_manifest_base_url() const { return nginx_->base_url() + "/broken-manifest"; }
std::string ReleaseServer::replacing_base_url() const { return nginx_->base_url() + "/replacing"; }

LaunchSandbox::LaunchSandbox(const fs::path& program) {
  fs::create_directories(home());
  fs::create_directories(bin());
  fs::copy_file(program, bootstrapper());
  fs::permissions(bootstrapper(), fs::perms(0755));
}

std::vector<std::filesystem::path> LaunchSandbox::logs() const {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  // The error code overloads keep a missing logs folder from throwing; the result is then an empty
  // list.
  for (std::filesystem::directory_iterator it(install_root() / "logs", error), end; !error && it != end;
       it.increment(error)) {
    found.push_back(it->path());
  }
  return found;
}

Environment LaunchSandbox::environment() const {
  // The home and XDG folders lie below home(), so a program that follows these variables keeps its
  // files inside the sandbox. PATH is not among them; a test that wants the wrappers passes
  // search_path() in its changes.
  return {
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_STATE_HOME", (home() / ".local/state").string()},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"LOCALAPPDATA", std::nullopt},
      {"APPDATA", std::nullopt},
      {"SystemDrive", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {demo_record_variable, client_record().string()},
  };
}

ProcessResult LaunchSandbox::run(const std::vector<std::string>& arguments, const Environment& changes) const {
  return run_program(bootstrapper(), arguments, changes);
}

ProcessResult LaunchSandbox::run_program(const fs::path& program, const std::vector<std::string>& arguments,
                                         const Environment& changes) const {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.working_folder = folder();
  options.environment = environment();
  // Applied after the sandbox's own values, so a change with the same name replaces them.
  for (const auto& [name, value] : changes) options.environment[name] = value;
  options.time_limit = std::chrono::seconds(60);
  return run_process(argv, options);
}

void LaunchSandbox::record_commands(const std::vector<std::string>& programs) const {
  for (const auto& program : programs) {
    const auto real = find_in_path(program);
    // ASSERT_TRUE returns from this function when it fails, so the programs after a missing one
    // get no wrapper.
    ASSERT_TRUE(real.has_value()) << program;
    const fs::path wrapper = folder_ / "wrappers" / program;
    // The wrapper appends its name and arguments as one line to the log, then becomes the real
    // program. "$*" joins the arguments with spaces for the log, while "$@" passes them on
    // unchanged, so the caller sees the real output and exit status.
    write_test_file(wrapper, fmt::format("#!/bin/sh\nprintf '%s\\n' \"{} $*\" >> '{}'\nexec '{}' \"$@\"\n", program,
                                         commands_log().string(), real->string()));
    fs::permissions(wrapper, fs::perms(0755));
  }
}

std::string LaunchSandbox::search_path() const {
  const char* path = std::getenv("PATH");
  // The wrappers come first so that a lookup by name finds them before the real programs.
  return (folder_ / "wrappers").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

}  // namespace velkin::testing
