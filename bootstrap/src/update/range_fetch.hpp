#pragma once
// The download loop under `fetch`: 4 MiB ranges, resume from the bytes held, retries with back-off.
// Once a range answer states the resource's total, the remaining ranges are asked for several at a time,
// each on a connection of its own with the same rules, filling one buffer in place. Its fixed values live
// in `FetchSettings`, so that tests can shorten the pauses and the deadline.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/byte_range.hpp"
#include "base/bytes.hpp"
#include "base/console.hpp"
#include "update/connection_slots.hpp"
#include "update/error.hpp"
#include "update/http_transport.hpp"
#include "update/partial_download.hpp"

namespace velkin {

inline constexpr std::uint64_t fetch_range_size = 4 * 1024 * 1024;
inline constexpr std::uint64_t fetch_size_bound = 512 * 1024 * 1024;
inline constexpr int fetch_attempts = 8;
// An attempt that brings fewer new bytes than this, without finishing its range, counts as failed: a server
// that sends a byte or two per connection must not keep a download (and the install lock) going for ever.
inline constexpr std::uint64_t fetch_progress_threshold = 64 * 1024;
// Every resource has an overall deadline: this much, plus its size at `fetch_deadline_rate` bytes a second.
inline constexpr std::chrono::milliseconds fetch_deadline_base{120'000};
inline constexpr std::uint64_t fetch_deadline_rate = 64 * 1024;
// Range requests in flight at once once the total is known. Every connection climbs TCP slow start
// afresh, so one alone leaves a long link mostly idle.
inline constexpr int fetch_parallel_ranges = 3;
// See FetchSettings::overlap_lead.
inline constexpr double fetch_overlap_lead = 3.0;
inline constexpr int fetch_overlapping_ranges = 2;
// Connections that the package downloads of one install keep open together, as many as browsers allow
// themselves to one host; one package may use them all (docs/performance.md: fewer per package left
// connections of the pool idle whenever only one package had ranges left).
inline constexpr int package_connections = 6;
// On a long link the install's first ranges leave their last two pieces each to opening connections beyond
// the six: a fresh connection sends ten segments in its first round trip and doubles that in each one
// after, so six of them fill a long link only after three or four round trips, eighteen two round trips
// sooner, and the pieces end while slow start would still hold the six back. A link is long when the
// manifest's answer took at least `long_link_round_trip` from its request; on a shorter one slow start
// costs too little to be worth more connections (docs/performance.md).
inline constexpr int package_opening_connections = 12;
inline constexpr std::size_t package_opening_pieces = 2;
inline constexpr std::uint64_t package_opening_piece = 256 * 1024;
inline constexpr std::chrono::milliseconds long_link_round_trip{25};

// The pause before retry `retry` (1 for the first): 500 ms × 2^min(retry, 5), at most 8 s.
constexpr std::chrono::milliseconds retry_pause(int retry) noexcept {
  const int exponent = retry < 0 ? 0 : (retry > 5 ? 5 : retry);
  return std::min(std::chrono::milliseconds(500 << exponent), std::chrono::milliseconds(8'000));
}

// A size stated by a header: white space trimmed, an optional "+", then an unsigned decimal that fits in
// 64 bits; anything else states nothing.
std::optional<std::uint64_t> parse_stated_size(std::string_view text) noexcept;

// The resource's total from a Content-Range value: what follows the last "/" (all of it without one).
std::optional<std::uint64_t> content_range_total(std::string_view value) noexcept;

struct FetchSettings {
  std::uint64_t range_size = fetch_range_size;
  // No resource grows beyond this many bytes: a total stated above it, or a body that runs past it, ends
  // the call at once.
  std::uint64_t size_bound = fetch_size_bound;
  // The size the caller knows the resource has (a package's, from its manifest): a total the server states
  // or a body that differs from it ends the call at once, and no more than it is ever held.
  std::optional<std::uint64_t> stated_size;
  int attempts = fetch_attempts;  // attempts in a row without progress, per range, before giving up
  std::uint64_t progress_threshold = fetch_progress_threshold;
  // The call gives up once `deadline_base` plus the resource's size (the stated size, else the server's
  // total once known, else the bound) at `deadline_rate` bytes a second have passed: with the reason its
  // last failed attempt gave, or else "<url>: the transfer stopped early".
  std::chrono::milliseconds deadline_base = fetch_deadline_base;
  std::uint64_t deadline_rate = fetch_deadline_rate;
  int parallel_ranges = fetch_parallel_ranges;  // 1: strictly one range after the other
  // A range that will end within `overlap_lead` times the time its connection took to bring the first
  // byte starts the next range's connection (and gives up its place among `connections`), so that the
  // next one's handshake and slow start overlap its end; at most `overlapping_ranges` such at once, above
  // `parallel_ranges` (above `connections`' bound when shared). 0: a range's connection opens only once
  // another has closed.
  double overlap_lead = fetch_overlap_lead;
  int overlapping_ranges = fetch_overlapping_ranges;
  // The pause before a retry; empty: sleep on the calling thread, cut short when the call ends or is stopped.
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<void(std::string_view text)> write_error = write_to_standard_error;  // gets "  retrying <url>\n"
  TransportSettings transport;
  // One attempt on the wire: http_get, unless a test or a fuzz target puts a scripted server in its place.
  std::function<std::expected<void, std::string>(std::string_view url, std::string_view range,
                                                 const TransportSettings& transport, BodySink& sink)>
      get = http_get;
  // A stop request ends the call at its next chance (within about a second) with "<url>: the download was stopped".
  std::stop_token stop;
  // Shared by downloads that run at once, so that together they keep no more connections open than it
  // holds, the earliest call first; none: `parallel_ranges` is this call's only bound.
  ConnectionSlots* connections = nullptr;
  // Where the bytes of the resource are kept as they arrive (at least every `keep_piece` bytes of an
  // attempt, and at its end), so that a launch cut off continues from them; what it holds already is not
  // asked for again. Used only with a stated size, which must be the partial's. Keeping begins once the
  // download has run `keep_after`, with what came before kept then in one go: a download done sooner
  // (on a fast link) keeps nothing, since resuming it would save less than keeping it costs.
  PartialDownload* partial = nullptr;
  std::uint64_t keep_piece = 512 * 1024;
  std::chrono::milliseconds keep_after{2'000};
  // With `connections`: when the call splits a stated size into ranges, each range that goes out first
  // leaves up to `opening_pieces` pieces of `opening_piece` bytes from its end to ranges of their own, each
  // on one of the opening connections beyond the bound (ConnectionSlots::take_opening) while there are
  // such, and keeps at least three pieces' worth itself (a shorter range keeps all of it). 0: none.
  std::uint64_t opening_piece = 0;
  std::size_t opening_pieces = 1;
  // Told once, when the first attempt's answer begins, how long that took from its request going out:
  // a round trip of the link and the server's time.
  std::function<void(std::chrono::steady_clock::duration)> answered;
};

// `fetch` with its settings handed in; `fetch(url)` is this with the defaults.
std::expected<Bytes, UpdateError> fetch(std::string_view url, const FetchSettings& settings);

// Fetches the ranges `wanted` of a resource of `settings.stated_size` bytes into `settings.partial`, never
// holding them in memory: each range on a connection of its own, split at the range size, asked for exactly
// ("bytes=<first>-<last>") and retried as every range is. Every answer must be a 206 whose Content-Range
// names exactly the bytes asked for and the stated total; anything else (a server that ignores ranges,
// answers other bytes or another total, or refuses the range with 416) ends the call at once: then ranges
// are no way to get this resource, and the caller downloads it whole. The error is "<url>: <reason>".
std::expected<void, std::string> fetch_ranges(std::string_view url, std::span<const ByteRange> wanted,
                                              const FetchSettings& settings);

}  // namespace velkin
