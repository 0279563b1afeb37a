#pragma once
// Whether an install may use the manifest it fetched: in a program that holds release keys, the manifest
// must carry a signature by one of them (release/signature.hpp), for its channel, not expired, and no
// older than the installed version's. A program without keys checks nothing and fetches nothing more.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "release/channels.hpp"
#include "release/signature.hpp"
#include "update/error.hpp"
#include "update/range_fetch.hpp"

namespace velkin {

// The signature file of the target's Linux channel: its text, nothing when the server has none (it
// answers 404 or 410), or why it could not be fetched.
using SignatureFetcher =
    std::function<std::expected<std::optional<std::string>, UpdateError>(std::string_view base_url, Target target)>;

// What an install trusts.
struct ReleaseTrust {
  std::span<const PublicKey> keys;  // none: signatures are not checked
  SignatureFetcher fetch_signature;
  std::function<SigningTime()> clock;

  // The keys built into this program, signatures from the release server, the system clock.
  static const ReleaseTrust& embedded();
};

// The signature file below `url`, as SignatureFetcher describes; a missing file ends the fetch at once,
// without retries. `settings` may script the server (tests); its size bound is lowered to what a
// signature file could ever need.
std::expected<std::optional<std::string>, UpdateError> fetch_signature(std::string_view url, FetchSettings settings = {});

// The signature file of the target's Linux channel below `base_url`.
std::expected<std::optional<std::string>, UpdateError> fetch_manifest_signature(std::string_view base_url, Target target);

// The signing time recorded for the channel's installed version: the latest in any version folder below
// `root` that is complete for the channel. Nothing when no such folder has a readable record.
std::optional<SigningTime> installed_signing_time(const std::filesystem::path& root, Target target);

// Checks the manifest text exactly as fetched. Returns its signing time for the installation to record
// (`signing_time_record`), nothing when `trust` holds no keys, or the problem's text as an error of kind
// Signature.
std::expected<std::optional<SigningTime>, UpdateError> check_release_signature(const ReleaseTrust& trust,
                                                                               const std::filesystem::path& root,
                                                                               Target target, std::string_view base_url,
                                                                               std::string_view manifest);

// The text of the record that keeps an accepted signing time in the version folder.
std::string signing_time_record(SigningTime time);

}  // namespace velkin
