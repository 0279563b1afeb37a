/*
 * Judges an archive entry name by two separate readings: entry_components cuts it at "/" and
 * refuses bad parts, while stays_inside lets std::filesystem resolve the whole path.
 * installer_accepts_entry_name needs both to agree.
 */
#include "release/entry_name.hpp"

#include <filesystem>

namespace velkin {

namespace fs = std::filesystem;

bool is_folder_entry(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

std::optional<std::vector<std::string_view>> entry_components(std::string_view name) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty first part is a root only if a slash follows it: "/a" is refused, while "" gives an
    // empty list.
    const bool leading_root_or_dot = first && (part == "." || (part.empty() && slash != std::string_view::npos));
    if (part == ".." || leading_root_or_dot) return std::nullopt;
    // The views point into the caller's name and must not outlive its storage.
    if (!part.empty() && part != ".") components.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

bool stays_inside(std::string_view name) {
  const fs::path normal = fs::path(name).lexically_normal();
  return !normal.has_root_path() && (normal.empty() || *normal.begin() != "..");
}

bool installer_accepts_entry_name(std::string_view name) {
  const auto components = entry_components(name);
  return components && stays_inside(name) && (is_folder_entry(name) || !components->empty());
}

}  // namespace velkin
