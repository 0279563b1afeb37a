/*
 * Chooses the folder that versions are installed below. Environment variables give an ordered
 * candidate list, and install_root returns the first one that passes the name rule and the given
 * creator. The two overloads for the real process differ in that creator: one makes the folder,
 * the other predicts whether it could be made, so that both settle on the same root.
 */
#include "update/install_root.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/run_safety.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"

namespace velkin {
namespace {

// Something is there, a dangling link included.
bool present(const std::filesystem::path& path) {
  // The error_code overload does not throw; a path whose status cannot be read counts as not
  // present.
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::vector<std::filesystem::path> install_root_candidates(const EnvironmentLookup& environment) {
  // A variable only counts when it is set and valid UTF-8.
  const auto variable = [&](const char* name) -> std::optional<std::string> {
    auto value = environment(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  std::vector<std::filesystem::path> candidates;
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (auto value = variable(name); value && !value->empty()) {
      candidates.push_back(std::filesystem::path(*value) / product_name);
    }
  }
  // Unlike the two above, an empty value counts here: it gives "/Velkin", and an empty HOME gives
  // the relative ".velkin".
  if (auto drive = variable("SystemDrive")) candidates.emplace_back(fmt::format("{}/{}", *drive, product_name));
  if (auto home = variable("HOME")) {
    candidates.push_back(std::filesystem::path(*home) / fmt::format(".{}", ascii_lower(product_name)));
  }
  // Added unconditionally, so the list is never empty and install_root may take its front().
  candidates.emplace_back(product_name);
  return candidates;
}

bool is_usable_install_root(const std::filesystem::path& candidate) {
  const std::string text = utf8_lossy(candidate.native());
  if (text.empty() || text.size() > 150) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (c < 32 || c > 127) return false;
    if (c == '*' || c == '<' || c == '>' || c == '?' || c == '|') return false;
  }
  return true;
}

std::filesystem::path install_root(const EnvironmentLookup& environment, const FolderCreator& create) {
  const auto candidates = install_root_candidates(environment);
  for (const auto& candidate : candidates) {
    // The name is checked first, so create is never called for an unusable candidate.
    if (is_usable_install_root(candidate) && create(candidate)) return candidate;
  }
  return candidates.front();
}

std::filesystem::path install_root() {
  return install_root(process_environment(), [](const std::filesystem::path& folder) {
    // The safety check comes after creation, so it also covers a folder that was there before.
    return create_folders(folder).has_value() && !unsafe_install_root(folder);
  });
}

std::optional<std::string> unsafe_install_root(const std::filesystem::path& root) {
  // A folder that another user controls (the relative fallback in a shared working folder, say) would
  // let them plant versions, links and the handler that every launch link goes to.
  if (!present(root)) return std::nullopt;
  return unsafe_to_run_from(root);
}

bool could_create_folder(const std::filesystem::path& folder) {
  if (present(folder)) return is_directory_following(folder);
  std::filesystem::path above = folder.parent_path();
  while (!above.empty() && !present(above)) {
    // The parent of "/" is "/" itself, so the climb must stop there or it would never end.
    if (above == above.parent_path()) return false;
    above = above.parent_path();
  }
  // A relative path with nothing of it there yet is made in the working folder.
  const std::filesystem::path parent = above.empty() ? std::filesystem::path(".") : above;
  // Adding an entry to a folder takes both write and search permission on it.
  return is_directory_following(parent) && ::access(parent.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path install_root_without_creating() {
  return install_root(process_environment(), [](const std::filesystem::path& folder) {
    return could_create_folder(folder) && !unsafe_install_root(folder);
  });
}

}  // namespace velkin
