#include "tools/folder_manifest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "release/manifest.hpp"
#include "tools/file_digest.hpp"

namespace velkin {
namespace {

// Tested in this order; the first prefix that matches wins.
constexpr std::array<std::string_view, 5> asset_prefixes{"platformcontent", "content", "builtinplugins", "internalscripts",
                                                         "shaders"};

// NAME.zip with a non-empty NAME and the extension in lower case.
bool is_package_file(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "zip";
}

// Package file names directly in the folder, in byte order. A listing that breaks off fails: the archives
// after the break would be missing from a manifest that looks complete.
std::expected<std::vector<std::string>, std::string> package_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(os_error_text(error));
  std::vector<std::string> names;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) return std::unexpected(os_error_text(error));
    std::string name = listing->path().filename().native();
    if (is_package_file(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

// A path in a message: the name at fault may hold a line feed or other control characters.
std::string shown(const fs::path& path) { return printable(utf8_lossy(path.native())); }

}  // namespace

std::string_view folder_for_package(std::string_view name) noexcept {
  for (const std::string_view prefix : asset_prefixes) {
    if (name.starts_with(prefix)) return prefix;
  }
  return {};
}

std::expected<std::string, std::string> folder_manifest_text(const fs::path& folder, std::string_view version) {
  auto names = package_files(folder);
  if (!names) return std::unexpected(names.error());
  std::string text = fmt::format("{}\n", version);
  for (const std::string& file_name : *names) {
    const fs::path path = folder / file_name;
    const std::string name = utf8_lossy(std::string_view(file_name).substr(0, file_name.rfind('.')));
    // Any other name would break the manifest's line (a space or a line feed in it) or be refused by
    // every reader of it.
    if (!is_package_name(name)) {
      return std::unexpected(fmt::format("{} is not named as a package (A-Z, a-z, 0-9, - and _)", shown(path)));
    }
    auto digest = digest_file(path);
    if (!digest && digest.error() == std::errc::invalid_argument) {
      return std::unexpected(fmt::format("{} is not a regular file", shown(path)));
    }
    if (!digest) return std::unexpected(os_error_text(digest.error()));
    const std::string_view package_folder = folder_for_package(name);
    text += fmt::format("{} {} {} {}\n", name, package_folder.empty() ? "." : package_folder, digest->size, digest->digest);
  }
  return text;
}

int run_manifest_mode(const fs::path& folder, std::string_view version, std::FILE* out, std::FILE* err) {
  auto text = folder_manifest_text(folder, version);
  if (!text) {
    print(err, "could not build a manifest: {}\n", text.error());
    return 1;
  }
  if (auto written = write_file(folder / "manifest.txt", *text); !written) {
    print(err, "could not write the manifest: {}\n", os_error_text(written.error()));
    return 1;
  }
  print(out, "{}", *text);
  return 0;
}

}  // namespace velkin
