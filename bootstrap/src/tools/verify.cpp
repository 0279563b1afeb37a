/*
 * Checks a release folder against its channel manifests and turns each mismatch into a
 * VerifyProblem. run_verify collects the channels that exist, has PackageDigests hash the packages
 * their manifests name on several threads, then calls verify_channel for one channel after
 * another. verify_channel reads the manifest again, checks its signature when keys are given, and
 * judges each entry by the digests and archive results kept by path. Prefetching only saves time:
 * a path not yet known is read when first asked for. The checks hand back strings in which empty
 * means no problem.
 */
#include "tools/verify.hpp"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"
#include "release/entry_name.hpp"
#include "release/manifest.hpp"
#include "tools/signing.hpp"

namespace velkin {
namespace {

// Both fields come from one read of the file, so the signature check and the package checks judge
// the same bytes.
struct ChannelManifest {
  std::string text;  // as the file holds it: what a signature covers
  Manifest manifest;
};

// The channel's manifest, or the problem that stops its check.
std::expected<ChannelManifest, std::string> channel_manifest(const fs::path& release, std::string_view channel) {
  // A file that cannot be read and one that is not UTF-8 end in the same message; the parser sees
  // only valid UTF-8.
  auto text = read_text_file(release / channel / "manifest.txt");
  if (!text || !is_valid_utf8(*text)) return std::unexpected(std::string("no manifest"));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::string("the manifest would not read"));
  return ChannelManifest{std::move(*text), std::move(*manifest)};
}

// Packages lie under the version, not under the channel, so channels of one version share files:
// version-1 with the entry exact gives version-1/exact.zip.
fs::path package_path(const fs::path& release, const Manifest& manifest, const ManifestEntry& entry) {
  return release / manifest.version / fmt::format("{}.zip", entry.name);
}

// A path or entry name in a message: a name at fault may hold a line feed or other control characters.
std::string shown(std::string_view text) { return printable(utf8_lossy(text)); }

// Empty when an install holding these keys would accept the channel's manifest; otherwise its text for why not.
std::string signature_problem(const fs::path& release, std::string_view channel, std::string_view manifest,
                              const SignatureKeys& signatures) {
  const fs::path path = release / channel / signature_file_name;
  const auto text = read_text_file(path);
  // Only a file that does not exist goes on as an absent signature, which check_manifest_signature
  // then judges. Other read errors are reported here, since they do not show whether the release
  // was signed.
  if (!text && text.error() != std::errc::no_such_file_or_directory) {
    return fmt::format("{} is not readable: {}", shown(path.native()), os_error_text(text.error()));
  }
  // The view points into text, which must stay alive until the check below has returned.
  const std::optional<std::string_view> signature = text ? std::optional<std::string_view>(*text) : std::nullopt;
  const auto accepted = check_manifest_signature(signature, manifest, {channel, signatures.keys, signatures.now, std::nullopt});
  return accepted ? std::string() : accepted.error().message;
}

// Empty when installs would unpack every entry of the archive; otherwise what stops them, for the first
// entry at fault. The names are read as the installer reads them.
std::string read_archive_problem(const fs::path& path) {
  int code = 0;
  // zip_discard closes the archive without writing to it. The pointer runs it on each return below
  // and skips it when the open failed.
  const std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!archive) return fmt::format("{} would not open as an archive", shown(path.native()));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t info;
    zip_stat_init(&info);
    // With ZIP_FL_ENC_STRICT, names not marked as UTF-8 are taken as CP-437 and converted. The
    // call can succeed without filling in a name, hence the test of the valid bit.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_STRICT, &info) != 0 ||
        (info.valid & ZIP_STAT_NAME) == 0) {
      return fmt::format("{} holds an entry {} without a readable name", shown(path.native()), index);
    }
    if (!installer_accepts_entry_name(info.name)) {
      return fmt::format("{} holds the entry {}, which installs refuse", shown(path.native()), shown(info.name));
    }
  }
  return {};
}

// Empty when the package file matches its entry and installs would unpack it.
std::string package_problem(const fs::path& path, const ManifestEntry& entry, PackageDigests& digests) {
  const auto& found = digests.of(path);
  if (!found) return fmt::format("{} is not there", path.native());
  // Size comes before hash, so a truncated package is reported by its two sizes. The archive
  // result is asked for last, once the bytes are known to be those the manifest names.
  if (found->size != entry.size) return fmt::format("size {}, the manifest says {}", found->size, entry.size);
  if (found->digest != entry.hash) return "the hash does not match the manifest";
  return digests.archive_problem(path);
}

// The package files that the channels' readable manifests name.
std::vector<fs::path> package_paths(const fs::path& release, std::span<const std::string_view> channels) {
  // A channel whose manifest does not read is skipped here because verify_channel reports it
  // later. Packages shared by channels appear more than once; prefetch drops the repeats.
  std::vector<fs::path> paths;
  for (const std::string_view channel : channels) {
    auto manifest = channel_manifest(release, channel);
    if (!manifest) continue;
    for (const ManifestEntry& entry : manifest->manifest.entries) {
      paths.push_back(package_path(release, manifest->manifest, entry));
    }
  }
  return paths;
}

}  // namespace

// A failed read is kept like a digest, so it is not tried again. std::map leaves its elements in
// place when others are added, so the returned reference survives later calls. Nothing locks the
// maps: call this from one thread at a time.
const std::expected<FileDigest, std::error_code>& PackageDigests::of(const fs::path& package) {
  auto found = known_.find(package);
  if (found == known_.end()) found = known_.emplace(package, digest_file(package)).first;
  return found->second;
}

// Opens the path without looking at what kind of file it is, so ask for the digest first, as
// package_problem does.
const std::string& PackageDigests::archive_problem(const fs::path& package) {
  auto found = archive_problems_.find(package);
  if (found == archive_problems_.end()) found = archive_problems_.emplace(package, read_archive_problem(package)).first;
  return found->second;
}

// The workers share only the counter and write to separate slots of results and problems. The maps
// are filled by the calling thread after the helpers have ended, so no lock is needed.
void PackageDigests::prefetch(std::span<const fs::path> packages, unsigned threads) {
  std::vector<std::pair<std::uintmax_t, fs::path>> pending;
  for (const fs::path& package : packages) {
    if (known_.contains(package)) continue;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(package, error);
    // A file whose size cannot be read counts as 0 and sorts to the end; digest_file then finds
    // the actual error.
    pending.emplace_back(error ? 0 : size, package);
  }
  std::ranges::sort(pending, std::greater{});
  // The descending sort puts a package listed by two channels next to its equal, so that it is
  // hashed once.
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());

  std::vector<std::optional<std::expected<FileDigest, std::error_code>>> results(pending.size());
  // An unset slot means the archive was not opened, while an empty string means it was opened and
  // has no problem.
  std::vector<std::optional<std::string>> problems(pending.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each index goes to exactly one thread. With three files and two threads, whichever finishes
    // first takes index 2, and both stop on drawing 3 or more.
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      results[i] = digest_file(pending[i].second);
      // Only a regular file that could be hashed is opened as an archive: libzip would wait forever for
      // a writer on a FIFO.
      if (*results[i]) problems[i] = read_archive_problem(pending[i].second);
    }
  };
  {
    // The calling thread works too: threads = 3 with ten files starts two helpers, and a single
    // file starts none. The jthreads join at the closing brace, before the results are read.
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < std::min<std::size_t>(threads, pending.size()); ++i) helpers.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Copies the path, which the next line moves from, so the two must keep this order.
    if (problems[i]) archive_problems_.emplace(pending[i].second, std::move(*problems[i]));
    known_.emplace(std::move(pending[i].second), std::move(*results[i]));
  }
}

std::vector<VerifyProblem> verify_channel(const fs::path& release, std::string_view channel, PackageDigests* digests,
                                          const SignatureKeys* signatures) {
  auto manifest = channel_manifest(release, channel);
  if (!manifest) return {{std::string(channel), {}, manifest.error()}};
  PackageDigests local;
  PackageDigests& known = digests != nullptr ? *digests : local;
  std::vector<VerifyProblem> problems;
  if (signatures != nullptr) {
    // A bad signature does not end the check; the packages are still compared.
    if (std::string problem = signature_problem(release, channel, manifest->text, *signatures); !problem.empty()) {
      problems.push_back({std::string(channel), {}, std::move(problem)});
    }
  }
  for (const ManifestEntry& entry : manifest->manifest.entries) {
    const fs::path path = package_path(release, manifest->manifest, entry);
    if (std::string problem = package_problem(path, entry, known); !problem.empty()) {
      problems.push_back({std::string(channel), entry.name, std::move(problem)});
    }
  }
  return problems;
}

namespace {

int run_verify(const fs::path& release, const SignatureKeys* signatures, std::FILE* out, std::FILE* err) {
  std::vector<std::string_view> channels;
  // A channel without a folder is left out rather than reported.
  for (const Channel channel : verification_order) {
    std::error_code error;
    if (fs::exists(release / channel_name(channel), error) && !error) channels.push_back(channel_name(channel));
  }
  // Every package is hashed up front on all cores; the checks below then only compare.
  PackageDigests digests;
  // hardware_concurrency may return 0 when the number is not known.
  digests.prefetch(package_paths(release, channels), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<VerifyProblem> problems;
  for (const std::string_view channel : channels) {
    for (VerifyProblem& problem : verify_channel(release, channel, &digests, signatures)) {
      problems.push_back(std::move(problem));
    }
  }
  for (const VerifyProblem& problem : problems) {
    print(err, "{} {}: {}\n", problem.channel, problem.package, problem.message);
  }
  if (!problems.empty()) return 1;
  print(out, "every channel matches its manifest\n");
  return 0;
}

}  // namespace

int run_verify_mode(const fs::path& release, std::FILE* out, std::FILE* err) { return run_verify(release, nullptr, out, err); }

int run_verify_mode(const fs::path& release, const fs::path& public_keys, std::FILE* out, std::FILE* err) {
  auto keys = read_public_keys(public_keys);
  if (!keys) {
    print(err, "could not read the public keys: {}\n", keys.error());
    return 1;
  }
  // The time is taken once, so the signatures of all channels are judged at the same moment.
  const SignatureKeys signatures{std::move(*keys), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  return run_verify(release, &signatures, out, err);
}

}  // namespace velkin
