#pragma once
// Signing releases: the --sign mode, which signs every channel of an existing release folder without
// repacking it, and the signing that --pack --signing-key does after each channel. The signature file
// lies beside the channel's manifest.txt (release/signature.hpp).

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/signature.hpp"

namespace velkin {

// What the command line says about signing: --signing-key FILE and --expires TIME, as given.
struct SigningValues {
  std::optional<std::filesystem::path> key;
  std::optional<std::string> expires;

  friend bool operator==(const SigningValues&, const SigningValues&) = default;
};

// A private key and the times that every signature of one run carries.
struct Signer {
  SigningKey key;
  SigningTime signed_at;
  std::optional<SigningTime> expires;
};

// An Ed25519 private key from a PEM file, as `openssl genpkey -algorithm ed25519` writes it. An encrypted
// key is refused, never asked a passphrase for. The error says what is wrong with the file.
std::expected<SigningKey, std::string> read_signing_key(const std::filesystem::path& file);

// Public keys from a PEM file of one or more (parse_public_keys).
std::expected<std::vector<PublicKey>, std::string> read_public_keys(const std::filesystem::path& file);

// The key and times of a run that signs at `now`: the key must read, and an expiry must be a time after
// `now`. The error is the text to show after "could not sign: ".
std::expected<Signer, std::string> make_signer(const SigningValues& values, SigningTime now);

// Signs RELEASE/CHANNEL/manifest.txt into RELEASE/CHANNEL/manifest.sig (written whole, then renamed into
// place) and returns that path. The manifest must read, and name every package by its full digest:
// a signature vouches for the packages through their digests, and a "-" or a shortened digest would let
// another archive pass. The error is the text to show after "could not sign CHANNEL: ".
std::expected<std::filesystem::path, std::string> sign_channel(const std::filesystem::path& release,
                                                               std::string_view channel, const Signer& signer);

// The line the modes print for a signed channel: "<signature file> (key <id>, signed <time>[, expires <time>])".
std::string signed_line(const std::filesystem::path& signature_file, const Signer& signer);

// The "--sign" mode: signs each channel folder of the release (in the order --verify visits them) with
// the same times. Returns the exit status.
int run_sign_mode(const std::filesystem::path& release, const SigningValues& values, std::FILE* out = stdout,
                  std::FILE* err = stderr);

}  // namespace velkin
