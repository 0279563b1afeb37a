#pragma once
// The public keys that releases must be signed with, built into the program.
//
// Defined in a source file of its own that the build generates from the key file it is given
// (-DVELKIN_RELEASE_KEYS=FILE, scripts/embed-release-keys.py), outside the program's library, so that a
// program with other keys is the same library linked with another small unit. Empty without a key file:
// that program checks no signatures at all and behaves as one from before signing.

#include <span>

#include "release/signature.hpp"

namespace velkin {

std::span<const PublicKey> embedded_release_keys() noexcept;

}  // namespace velkin
