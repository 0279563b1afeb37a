#pragma once
// Installing or upgrading one target's Linux channel into a versioned folder below the install root.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_range.hpp"
#include "base/bytes.hpp"
#include "release/channels.hpp"
#include "release/manifest.hpp"
#include "update/differential.hpp"
#include "update/error.hpp"
#include "update/partial_download.hpp"
#include "update/release_trust.hpp"

namespace velkin {

// Where `install` reports what it is doing; called on the thread that runs `install`.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void stage(std::string_view text) = 0;
  // Byte counts as the manifest declares them: done so far and the total of the selected packages.
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
  // Once, when the installation is complete: its version and the folder it lives in, which is where the
  // client is started from.
  virtual void installed(std::string_view version, const std::filesystem::path& folder) = 0;
  // A line for the launch's log alone, never shown: how each package came (whole, differential or reused).
  virtual void note(std::string_view /*text*/) {}
};

using ManifestFetcher = std::function<std::expected<std::string, UpdateError>(std::string_view base_url, Target target)>;
// Called on a thread of its own while the installer unpacks the package before; `size` is the size the
// manifest states for the package, which the download must match; `partial`, when given, keeps the bytes as
// they arrive and holds those an earlier launch fetched, which are not fetched again; `stop` asks it to give
// up early because the install has failed.
using PackageFetcher = std::function<std::expected<Bytes, UpdateError>(
    std::string_view base_url, std::string_view version, std::string_view package, std::uint64_t size,
    PartialDownload* partial, std::stop_token stop)>;

// Fetches byte ranges of a package's archive, whose size the manifest states, into its partial download; a
// failure says why. Called on the download threads; `stop` asks it to give up early.
using RangeFetcher = std::function<std::expected<void, std::string>(
    std::string_view base_url, std::string_view version, std::string_view package, std::uint64_t size,
    std::span<const ByteRange> ranges, PartialDownload& partial, std::stop_token stop)>;

// The stage shown while another launch holds the install lock.
inline constexpr std::string_view waiting_for_another_launch = "Waiting for another launch to finish...";

// Makes sure the current release of the target is installed below `root` and returns its version folder.
// Holds an advisory lock on root/install.lock throughout, so two launches at once take turns.
std::expected<std::filesystem::path, UpdateError> install(const std::filesystem::path& root, Target target,
                                                          std::string_view base_url, const ManifestFetcher& fetch_manifest,
                                                          const PackageFetcher& fetch_package, Reporter& reporter);

// What `install` does with the version folder at the end: replace_bootstrapper for the program; tests put
// a recorder in its place so that they never replace the test program itself.
using BootstrapperReplacer = std::function<void(const std::filesystem::path& version_folder)>;

// Opens the packages' first connections for the release server at `base_url` ahead of its manifest
// (update/fetch.hpp: open_package_connections); what it returns keeps them until it goes.
using ConnectionOpener = std::function<std::shared_ptr<void>(std::string_view base_url)>;

// What else an install goes by.
struct InstallOptions {
  // Fetches only the changed entries of a package that an older version installed (the rest is rebuilt
  // from its files and checked against the manifest's digest); empty: every package comes whole.
  RangeFetcher fetch_ranges;
  RebuildSettings rebuild;
  // Whether a differential download gives way to a whole one when the link brings the rest of the package
  // sooner than it can be rebuilt here; tests that must see a differential happen turn it off.
  bool weigh_the_link = true;
  // Whether the fetched manifest may be used at all (update/release_trust.hpp): the program's own, which
  // checks nothing in a program without release keys, unless a test says otherwise.
  ReleaseTrust trust = ReleaseTrust::embedded();
  // Called with the base URL just before the manifest is fetched when nothing is installed yet, so that
  // the packages' first connections open while the manifest is on its way; what it returns is kept until
  // the install ends. Empty: nothing opens ahead.
  ConnectionOpener connect_ahead;
};

std::expected<std::filesystem::path, UpdateError> install(const std::filesystem::path& root, Target target,
                                                          std::string_view base_url, const ManifestFetcher& fetch_manifest,
                                                          const PackageFetcher& fetch_package, Reporter& reporter,
                                                          const BootstrapperReplacer& replace_bootstrapper,
                                                          const InstallOptions& options = {});

// The manifest's packages that the target installs, in manifest order: those of its asset folders and its
// executable packages. Entries of other targets are left out.
std::vector<ManifestEntry> select_packages(const Manifest& manifest, Target target);

}  // namespace velkin
