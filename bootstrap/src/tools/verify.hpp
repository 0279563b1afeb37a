#pragma once
// The verify mode: checks that every channel of a release folder matches its manifest.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "release/signature.hpp"
#include "tools/file_digest.hpp"

namespace velkin {

struct VerifyProblem {
  std::string channel;
  std::string package;  // empty for a problem of the whole channel
  std::string message;

  friend bool operator==(const VerifyProblem&, const VerifyProblem&) = default;
};

// Package files already hashed in this run, by path. The channels of one family list the same shared
// packages, and each file needs reading only once.
class PackageDigests {
 public:
  // The file's size and digest, or why it could not be read; hashed on first request.
  const std::expected<FileDigest, std::error_code>& of(const std::filesystem::path& package);

  // Empty when installs would unpack every entry of the archive, otherwise what stops them; read on
  // first request.
  const std::string& archive_problem(const std::filesystem::path& package);

  // Hashes the files not yet known and reads their archive directories on up to `threads` threads,
  // largest first, so that a release's packages are read side by side instead of one after the other.
  void prefetch(std::span<const std::filesystem::path> packages, unsigned threads);

 private:
  std::map<std::filesystem::path, std::expected<FileDigest, std::error_code>> known_;
  std::map<std::filesystem::path, std::string> archive_problems_;
};

// What --verify --public-key checks signatures against: the keys, and the time for their expiry.
struct SignatureKeys {
  std::vector<PublicKey> keys;
  SigningTime now;
};

// The problems of one channel in manifest order; empty when the channel is sound. Only a hash equal to
// all 64 digits of the package's digest matches, and a package that matches must be an archive whose
// every entry name installs accept. With `signatures`, a channel whose manifest reads must also carry a
// signature that an install with those keys accepts (release/signature.hpp); its problem, with the
// install's text, comes before those of the packages. `digests` and `signatures` may be null.
std::vector<VerifyProblem> verify_channel(const std::filesystem::path& release, std::string_view channel,
                                          PackageDigests* digests = nullptr, const SignatureKeys* signatures = nullptr);

// The "--verify" mode: Windows channels first, then Linux; every problem on `err`. Returns the exit status.
int run_verify_mode(const std::filesystem::path& release, std::FILE* out = stdout, std::FILE* err = stderr);

// "--verify --public-key FILE": the same, and every channel's signature checked against the keys of the
// file. A file that does not read ends the mode with status 1 before anything is verified.
int run_verify_mode(const std::filesystem::path& release, const std::filesystem::path& public_keys,
                    std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velkin
