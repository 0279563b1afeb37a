#include "tools/verify.hpp"

#include <fmt/format.h>

#include "release/channels.hpp"
#include "release/manifest.hpp"
#include "release/text.hpp"
#include "update/files.hpp"

namespace velkin {
namespace {

// The channel's manifest, or the problem that stops its check.
std::expected<Manifest, std::string> channel_manifest(const fs::path& release, std::string_view channel) {
  auto text = read_text_file(release / channel / "manifest.txt");
  if (!text || !is_valid_utf8(*text)) return std::unexpected(std::string("no manifest"));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::string("the manifest would not read"));
  return std::move(*manifest);
}

// Empty when the package file matches its entry.
std::string package_problem(const fs::path& path, const ManifestEntry& entry, PackageDigests& digests) {
  const auto& found = digests.of(path);
  if (!found) return fmt::format("{} is not there", path.native());
  if (found->size != entry.size) return fmt::format("size {}, the manifest says {}", found->size, entry.size);
  if (found->digest != entry.hash) return "the hash does not match the manifest";
  return {};
}

}  // namespace

const std::expected<FileDigest, std::error_code>& PackageDigests::of(const fs::path& package) {
  auto found = known_.find(package);
  if (found == known_.end()) found = known_.emplace(package, digest_file(package)).first;
  return found->second;
}

std::vector<VerifyProblem> verify_channel(const fs::path& release, std::string_view channel, PackageDigests* digests) {
  auto manifest = channel_manifest(release, channel);
  if (!manifest) return {{std::string(channel), {}, manifest.error()}};
  PackageDigests local;
  PackageDigests& known = digests != nullptr ? *digests : local;
  std::vector<VerifyProblem> problems;
  for (const ManifestEntry& entry : manifest->entries) {
    const fs::path path = release / manifest->version / fmt::format("{}.zip", entry.name);
    if (std::string problem = package_problem(path, entry, known); !problem.empty()) {
      problems.push_back({std::string(channel), entry.name, std::move(problem)});
    }
  }
  return problems;
}

int run_verify_mode(const fs::path& release, std::FILE* out, std::FILE* err) {
  PackageDigests digests;
  std::vector<VerifyProblem> problems;
  for (const Channel channel : verification_order) {
    const std::string_view name = channel_name(channel);
    std::error_code error;
    if (!fs::exists(release / name, error) || error) continue;
    for (VerifyProblem& problem : verify_channel(release, name, &digests)) problems.push_back(std::move(problem));
  }
  for (const VerifyProblem& problem : problems) {
    fmt::print(err, "{} {}: {}\n", problem.channel, problem.package, problem.message);
  }
  if (!problems.empty()) return 1;
  fmt::print(out, "every channel matches its manifest\n");
  return 0;
}

}  // namespace velkin
