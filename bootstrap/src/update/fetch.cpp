/*
 * Sets up an update's downloads: the manifest first, then the packages, with settings that depend
 * on how long the manifest's answer took. fetch_manifest leaves its verdict in `long_link`, and
 * package_fetch_settings reads it, so settings made before the manifest was answered miss the
 * opening pieces and the connections opened ahead. Those connections are shared through a weak
 * pointer under a mutex, which lets fetch_manifest close them and package_fetch_settings hand them
 * on.
 */
#include "update/fetch.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "release/manifest.hpp"
#include "update/range_fetch.hpp"

namespace velkin {

std::expected<Bytes, UpdateError> fetch(std::string_view url) { return fetch(url, FetchSettings{}); }

namespace {

// Whether the last manifest's answer showed a long link (long_link_round_trip).
std::atomic<bool> long_link = false;

// The connections that open_package_connections opened last, while they are open.
std::mutex ahead_mutex;
// Weak, so that this global keeps no connections open by itself: once their last owner lets go,
// lock() gives null.
std::weak_ptr<ConnectionsAhead> ahead;

std::shared_ptr<ConnectionsAhead> connections_ahead() {
  const std::lock_guard lock(ahead_mutex);
  return ahead.lock();
}

}  // namespace

std::shared_ptr<ConnectionsAhead> open_package_connections(std::string_view base_url) {
  auto opened = std::make_shared<ConnectionsAhead>(base_url, package_connections + package_opening_connections);
  const std::lock_guard lock(ahead_mutex);
  // A second call replaces the first one's set, which can then no longer be reached from here,
  // even if its owner still holds it.
  ahead = opened;
  return opened;
}

std::expected<std::string, UpdateError> fetch_manifest(std::string_view base_url, Target target) {
  const std::string url = manifest_url(base_url, channel_name(ReleaseOs::Linux, target));
  FetchSettings settings;
  settings.size_bound = manifest_size_limit;
  // Cleared before the request, so that a manifest that gets no answer does not leave the verdict
  // of the one before it in force.
  long_link = false;
  settings.answered = [](std::chrono::steady_clock::duration took) {
    long_link = took >= long_link_round_trip;
    // Over a short link a connection's handshakes cost little, and its packages open their own.
    if (!long_link) {
      if (const auto opened = connections_ahead()) opened->close();
    }
  };
  auto bytes = fetch(url, settings);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return std::unexpected(UpdateError::fetch(fmt::format("{}: that is not a manifest", url)));
  return std::string(text);
}

FetchSettings package_fetch_settings(std::stop_token stop) {
  // Static, so that the settings of all package downloads point at the same slots and share one
  // limit, however many run at once.
  static ConnectionSlots connections(package_connections, package_opening_connections);
  FetchSettings settings;
  settings.stop = std::move(stop);
  settings.parallel_ranges = package_connections;
  settings.connections = &connections;
  if (long_link) {
    settings.opening_piece = package_opening_piece;
    settings.opening_pieces = package_opening_pieces;
    settings.transport.ahead = connections_ahead();
  }
  return settings;
}

std::expected<Bytes, UpdateError> fetch_package(std::string_view base_url, std::string_view version,
                                                std::string_view package, std::optional<std::uint64_t> stated_size,
                                                PartialDownload* partial, std::stop_token stop) {
  FetchSettings settings = package_fetch_settings(std::move(stop));
  settings.stated_size = stated_size;
  // Without a stated size the partial is left out: nothing is resumed from it or kept in it.
  if (stated_size) settings.partial = partial;
  return fetch(package_url(base_url, version, package), settings);
}

std::expected<void, std::string> fetch_package_ranges(std::string_view base_url, std::string_view version,
                                                      std::string_view package, std::uint64_t size,
                                                      std::span<const ByteRange> ranges, PartialDownload& partial,
                                                      std::stop_token stop) {
  FetchSettings settings = package_fetch_settings(std::move(stop));
  settings.stated_size = size;
  settings.partial = &partial;
  // Success carries no bytes of its own; they are in `partial`.
  return fetch_ranges(package_url(base_url, version, package), ranges, settings);
}

}  // namespace velkin
