#pragma once
// One HTTP GET on a connection of its own (libcurl with OpenSSL): the transport under the range fetch.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velkin {

// Client settings shared by every attempt; the defaults are the ones the program uses.
struct TransportSettings {
  std::chrono::milliseconds deadline{120'000};        // the whole request: connection, headers and body
  std::chrono::milliseconds connect_timeout{30'000};
  long redirect_limit = 5;
  // PEM roots that server certificates must chain to; empty: the Mozilla roots built into the program.
  std::string_view ca_bundle;
};

// What the range rules read from the final response of an attempt.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_range;   // header values as sent, names matched without case
  std::optional<std::string> content_length;
};

// Receives the body of the final response of one attempt.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the head of a final response below status 400, before any body byte (also for an empty body).
  // Returns how many body bytes the sink takes at most; the transfer stops quietly at that limit.
  virtual std::uint64_t begin(const ResponseHead& head) = 0;
  virtual void append(ByteView bytes) = 0;
  // Called instead of `begin` when the final response's status is 400 or above, which fails the attempt.
  virtual void refused(long /*status*/) {}
  // Asked now and then during the attempt, also while it waits; true ends the attempt as a failure.
  virtual bool stopped() const noexcept { return false; }
  // Called once the attempt's connection is being opened, before anything goes out on it.
  virtual void connecting() noexcept {}
  // Called when the request is about to go out (over HTTPS, once the TLS handshake is done).
  virtual void sending() noexcept {}
};

// GET `url` with "Range: bytes=<range>" (range is "first-last"), HTTP/1.1, on a new connection.
// Success means the body ended or reached the sink's limit; the error is the reason the attempt failed
// (connection, TLS, deadline, redirects, a status of 400 or above, or a broken transfer).
std::expected<void, std::string> http_get(std::string_view url, std::string_view range,
                                          const TransportSettings& settings, BodySink& sink);

// The reason an attempt fails with when the server answers with `status` (400 or above).
std::string status_failure(long status);

// The Mozilla root list built into the program, as PEM text.
std::string_view embedded_ca_bundle() noexcept;

// Returns once the roots of `ca_bundle` (as in TransportSettings) are read for the HTTPS connections to
// come. The first HTTPS request starts reading them in the background, and requests made before they are
// read hand curl the bundle itself, which it reads for that connection alone.
void read_roots(std::string_view ca_bundle = {});

}  // namespace velkin
