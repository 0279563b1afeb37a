/*
 * Decides whether a fetched manifest may be used, by checking it against its signature.
 * check_release_signature gets the channel's signature through the ReleaseTrust it is given, looks
 * up the latest signing time recorded on the disk, and hands both to check_manifest_signature with
 * the keys and the clock's time. The accepted time goes back to the caller; signing_time_record
 * turns it into the text that installed_signing_time reads at a later check.
 */
#include "update/release_trust.hpp"

#include <algorithm>
#include <atomic>
#include <stop_token>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "release/embedded_keys.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

// A signature file is a few hundred bytes; a server that sends more gets no further than this.
constexpr std::uint64_t signature_size_bound = 64 * 1024;

// Failures are told apart by their text, so a `get` must word a status exactly as status_failure
// does; otherwise a 404 counts as an ordinary failure.
bool means_absent(const std::string& failure) {
  return failure == status_failure(404) || failure == status_failure(410);
}

SigningTime system_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

const ReleaseTrust& ReleaseTrust::embedded() {
  static const ReleaseTrust trust{embedded_release_keys(), fetch_manifest_signature, system_now};
  return trust;
}

std::expected<std::optional<std::string>, UpdateError> fetch_signature(std::string_view url, FetchSettings settings) {
  settings.size_bound = std::min(settings.size_bound, signature_size_bound);
  settings.range_size = std::min(settings.range_size, signature_size_bound);
  // A missing file is an answer, not a failure to retry: the first 404 stops the download.
  std::stop_source absent;
  std::atomic<bool> not_there = false;
  // Registered on the caller's token, so it must come before settings.stop is replaced below;
  // after that, a stop by the caller would no longer reach the download.
  const std::stop_callback forward(settings.stop, [&absent] { absent.request_stop(); });
  auto get = std::move(settings.get);
  settings.get = [&](std::string_view attempt_url, std::string_view range, const TransportSettings& transport,
                     BodySink& sink) {
    auto result = get(attempt_url, range, transport, sink);
    if (!result && means_absent(result.error())) {
      not_there = true;
      absent.request_stop();
    }
    return result;
  };
  settings.stop = absent.get_token();
  auto bytes = fetch(url, settings);
  // Looked at before the result, since the stop requested for a missing file can make fetch report
  // a failure of its own.
  if (not_there) return std::nullopt;
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(as_text(*bytes));
}

std::expected<std::optional<std::string>, UpdateError> fetch_manifest_signature(std::string_view base_url, Target target) {
  return fetch_signature(signature_url(base_url, channel_name(ReleaseOs::Linux, target)));
}

std::optional<SigningTime> installed_signing_time(const std::filesystem::path& root, Target target) {
  std::optional<SigningTime> latest;
  for (const auto& folder : version_folder_entries(root)) {
    if (!completed_channel_copy(folder, target)) continue;
    const auto record = read_text_file(signing_time_path(folder, target));
    if (!record) continue;
    const auto time = parse_signing_time(trim_white_space(*record));
    // A record that does not parse is passed over, and the comparison makes the order of the
    // folders irrelevant.
    if (time && (!latest || *time > *latest)) latest = time;
  }
  return latest;
}

std::expected<std::optional<SigningTime>, UpdateError> check_release_signature(const ReleaseTrust& trust,
                                                                               const std::filesystem::path& root,
                                                                               Target target, std::string_view base_url,
                                                                               std::string_view manifest) {
  if (trust.keys.empty()) return std::nullopt;
  auto signature = trust.fetch_signature(base_url, target);
  if (!signature) return std::unexpected(std::move(signature.error()));
  const SignatureCheck check{channel_name(ReleaseOs::Linux, target), trust.keys, trust.clock(),
                             installed_signing_time(root, target)};
  // A missing signature reaches this check as an empty optional; only a failed fetch has returned
  // above, with its own kind of error.
  auto accepted = check_manifest_signature(*signature, manifest, check);
  if (!accepted) return std::unexpected(UpdateError::signature(std::move(accepted.error().message)));
  return *accepted;
}

std::string signing_time_record(SigningTime time) { return format_signing_time(time) + "\n"; }

}  // namespace velkin
