#pragma once
// The manifest mode: describes a folder of package archives made by other means.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkin {

// The install folder of a package, guessed from how its name begins ("content2" -> "content");
// empty for executable packages.
std::string_view folder_for_package(std::string_view name) noexcept;

// The manifest text for every NAME.zip directly in `folder` (byte order of the names), or the text of the
// failure: the system's description when listing or reading fails, or the path of an archive whose NAME
// is no package name or which is not a regular file.
std::expected<std::string, std::string> folder_manifest_text(const std::filesystem::path& folder, std::string_view version);

// The "--manifest" mode: writes FOLDER/manifest.txt and prints it. Returns the exit status.
int run_manifest_mode(const std::filesystem::path& folder, std::string_view version, std::FILE* out = stdout,
                      std::FILE* err = stderr);

}  // namespace velkin
