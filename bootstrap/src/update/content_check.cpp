/*
 * Looks for the folders and then the sky textures in array order and returns the first path that
 * fails, so reordering an array changes what is reported.
 */
#include "update/content_check.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/files.hpp"

namespace velkin {
namespace {

constexpr std::array<std::string_view, 5> content_folders{"fonts", "scripts", "sky", "textures", "animations"};
constexpr std::array<std::string_view, 6> sky_faces{"rt", "lf", "up", "dn", "bk", "ft"};

// A folder passes when it can be listed and yields at least one entry, readable or not.
bool has_any_entry(const fs::path& folder) {
  // With an error_code, a missing folder or a file in its place sets the error instead of
  // throwing.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  return !error && it != fs::directory_iterator();
}

}  // namespace

std::expected<void, std::string> check_content(const std::filesystem::path& folder) {
  for (const auto name : content_folders) {
    auto item = fmt::format("content/{}", name);
    if (!has_any_entry(folder / item)) return std::unexpected(std::move(item));
  }
  for (const auto face : sky_faces) {
    auto item = fmt::format("platformcontent/pc/textures/sky/sky512_{}.tex", face);
    // A link to a regular file passes, and one whose target is gone does not.
    if (!is_regular_file_following(folder / item)) return std::unexpected(std::move(item));
  }
  return {};
}

}  // namespace velkin
