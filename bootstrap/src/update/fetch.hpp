#pragma once
// Downloads from the release server: 4 MiB ranges, resume from the bytes held, retries with back-off.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "release/channels.hpp"
#include "update/error.hpp"
#include "update/range_fetch.hpp"

namespace velkin {

// The whole resource at `url` (HTTP or HTTPS), or Fetch with "<url>: <reason>".
std::expected<Bytes, UpdateError> fetch(std::string_view url);

// The manifest text of the target's Linux channel below `base_url`; it must be UTF-8 and at most
// `manifest_size_limit` bytes, which is all that is ever downloaded of it.
std::expected<std::string, UpdateError> fetch_manifest(std::string_view base_url, Target target);

// Opens the first connections of the package downloads to come while the manifest of `base_url` is on its
// way (see ConnectionsAhead): as many as the first ranges of an install take on a long link. Only the
// downloads after a manifest whose answer showed a long link take them; a shorter one closes them at once.
// The rest are closed when the returned object goes.
std::shared_ptr<ConnectionsAhead> open_package_connections(std::string_view base_url);

// What a package download runs with: all the ranges it may keep in flight, on the connections that the
// program's package downloads share, the one that began first ahead; after a manifest whose answer showed
// a long link, with opening pieces (FetchSettings::opening_piece).
FetchSettings package_fetch_settings(std::stop_token stop = {});

// The archive of one package of `version` below `base_url`, which must have the size its manifest states
// when one is given; with a partial (and the size), its bytes are kept there as they arrive and only what
// it lacks is fetched; a stop request ends the download early.
std::expected<Bytes, UpdateError> fetch_package(std::string_view base_url, std::string_view version,
                                                std::string_view package,
                                                std::optional<std::uint64_t> stated_size = std::nullopt,
                                                PartialDownload* partial = nullptr, std::stop_token stop = {});

// Ranges of that archive, of the size its manifest states, into its partial (see `fetch_ranges`).
std::expected<void, std::string> fetch_package_ranges(std::string_view base_url, std::string_view version,
                                                      std::string_view package, std::uint64_t size,
                                                      std::span<const ByteRange> ranges, PartialDownload& partial,
                                                      std::stop_token stop = {});

}  // namespace velkin
