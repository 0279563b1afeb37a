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

// The problems of one channel in manifest order; empty when the channel is sound. Only a hash equal to
// all 64 digits of the package's digest matches, and a package that matches must be an archive whose
// every entry name installs accept. `digests` may be null.
std::vector<VerifyProblem> verify_channel(const std::filesystem::path& release, std::string_view channel,
                                          PackageDigests* digests = nullptr);

// The "--verify" mode: Windows channels first, then Linux; every problem on `err`. Returns the exit status.
int run_verify_mode(const std::filesystem::path& release, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velkin
