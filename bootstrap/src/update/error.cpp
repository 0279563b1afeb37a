/*
 * Builds the line a user reads for a failed update by setting the error's text into a sentence
 * chosen by its kind.
 */
#include "update/error.hpp"

#include <fmt/format.h>

#include "base/files.hpp"

namespace velkin {

UpdateError UpdateError::io(const std::error_code& error) { return io(os_error_text(error)); }

std::string UpdateError::display() const {
  switch (kind) {
    case Kind::Fetch: return fmt::format("could not fetch {}", text);
    case Kind::Hash: return fmt::format("{} did not match its hash", text);
    case Kind::Unpack: return fmt::format("could not unpack {}", text);
    case Kind::Escape: return fmt::format("{} tried to write outside the folder", text);
    // These two carry whole messages already, so their text is returned unchanged.
    case Kind::Io:
    case Kind::Signature: break;
  }
  return text;
}

}  // namespace velkin
