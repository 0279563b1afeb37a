#include "update/install_root.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"

namespace velkin {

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
  if (auto drive = variable("SystemDrive")) candidates.emplace_back(fmt::format("{}/{}", *drive, product_name));
  if (auto home = variable("HOME")) {
    candidates.push_back(std::filesystem::path(*home) / fmt::format(".{}", ascii_lower(product_name)));
  }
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
    if (is_usable_install_root(candidate) && create(candidate)) return candidate;
  }
  return candidates.front();
}

std::filesystem::path install_root() {
  return install_root(process_environment(), [](const std::filesystem::path& folder) {
    return create_folders(folder).has_value();
  });
}

}  // namespace velkin
