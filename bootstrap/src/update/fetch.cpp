#include "update/fetch.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/text.hpp"
#include "release/manifest.hpp"
#include "update/range_fetch.hpp"

namespace velkin {

std::expected<Bytes, UpdateError> fetch(std::string_view url) { return fetch(url, FetchSettings{}); }

namespace {

// Whether the last manifest's answer showed a long link (long_link_round_trip).
std::atomic<bool> long_link = false;

}  // namespace

std::expected<std::string, UpdateError> fetch_manifest(std::string_view base_url, Target target) {
  const std::string url = manifest_url(base_url, channel_name(ReleaseOs::Linux, target));
  FetchSettings settings;
  settings.size_bound = manifest_size_limit;
  long_link = false;
  settings.answered = [](std::chrono::steady_clock::duration took) { long_link = took >= long_link_round_trip; };
  auto bytes = fetch(url, settings);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return std::unexpected(UpdateError::fetch(fmt::format("{}: that is not a manifest", url)));
  return std::string(text);
}

FetchSettings package_fetch_settings(std::stop_token stop) {
  static ConnectionSlots connections(package_connections, package_opening_connections);
  FetchSettings settings;
  settings.stop = std::move(stop);
  settings.parallel_ranges = package_connections;
  settings.connections = &connections;
  if (long_link) {
    settings.opening_piece = package_opening_piece;
    settings.opening_pieces = package_opening_pieces;
  }
  return settings;
}

std::expected<Bytes, UpdateError> fetch_package(std::string_view base_url, std::string_view version,
                                                std::string_view package, std::optional<std::uint64_t> stated_size,
                                                PartialDownload* partial, std::stop_token stop) {
  FetchSettings settings = package_fetch_settings(std::move(stop));
  settings.stated_size = stated_size;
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
  return fetch_ranges(package_url(base_url, version, package), ranges, settings);
}

}  // namespace velkin
