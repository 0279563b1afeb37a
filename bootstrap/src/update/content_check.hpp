#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velkin {

// Whether a client folder holds what the client cannot start without. On failure, the relative
// path ("/" separated) of the first missing item, in a fixed order: five content folders, then
// six sky textures.
std::expected<void, std::string> check_content(const std::filesystem::path& folder);

}  // namespace velkin
