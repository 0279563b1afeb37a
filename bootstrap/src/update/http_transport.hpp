#pragma once
// One HTTP GET on a connection of its own (libcurl with OpenSSL): the transport under the range fetch.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velkin {

class ConnectionsAhead;

// Client settings shared by every attempt; the defaults are the ones the program uses.
struct TransportSettings {
  std::chrono::milliseconds deadline{120'000};        // the whole request: connection, headers and body
  std::chrono::milliseconds connect_timeout{30'000};
  long redirect_limit = 5;
  // PEM roots that server certificates must chain to; empty: the Mozilla roots built into the program.
  std::string_view ca_bundle;
  // Connections opened ahead: a request to their origin, with the same roots, goes out on one of them when
  // one is open and unused, instead of opening its own.
  std::shared_ptr<ConnectionsAhead> ahead;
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
  // Called before `begin` when the attempt runs on a connection opened ahead: opening it took this long,
  // before the attempt began.
  virtual void opened_ahead(std::chrono::steady_clock::duration /*opening*/) noexcept {}
};

// GET `url` with "Range: bytes=<range>" (range is "first-last"), HTTP/1.1, on a new connection: one of
// `settings.ahead` when it has one for the URL, or else one of its own.
// Success means the body ended or reached the sink's limit; the error is the reason the attempt failed
// (connection, TLS, deadline, redirects, a status of 400 or above, or a broken transfer).
std::expected<void, std::string> http_get(std::string_view url, std::string_view range,
                                          const TransportSettings& settings, BodySink& sink);

// Connections to one origin (scheme, host and port), opened ahead of the requests that will take them,
// on threads of their own: the TCP handshake and, over HTTPS, the TLS one are done while the program waits
// for something else. Each is a new connection that carries one request and is closed after it, as every
// attempt's own would be. curl opens them, with the settings and checks of every attempt, and http_get
// sends the request and reads the answer itself: when the answer is one it does not read (a redirect, a
// body in chunks, an unusual head), or the connection turns out closed before an answer came, the request
// goes again on a connection that curl opens for it, which is what would have happened without this.
class ConnectionsAhead {
 public:
  // Opens `count` connections to the origin of `url` (nothing when curl cannot read it), trusting the
  // roots of `settings.ca_bundle` as an attempt with those settings would.
  ConnectionsAhead(std::string_view url, int count, const TransportSettings& settings = {});
  ~ConnectionsAhead();
  ConnectionsAhead(const ConnectionsAhead&) = delete;
  ConnectionsAhead& operator=(const ConnectionsAhead&) = delete;

  // Closes the open ones that no request took, and those still opening once they are open.
  void close() noexcept;
  // How many are open and not taken yet.
  std::size_t idle() const;

  // One open connection, and what the set shares with the threads that open them; the transport's own.
  struct Opened;
  struct State;

 private:
  friend std::expected<void, std::string> http_get(std::string_view, std::string_view, const TransportSettings&,
                                                   BodySink&);
  // An open connection for a request to `origin` that trusts `roots`, when one is idle or one still opening
  // opens within as long as the set has been opening; none otherwise.
  std::unique_ptr<Opened> take(std::string_view origin, std::string_view roots);

  std::shared_ptr<State> state_;
};

// The reason an attempt fails with when the server answers with `status` (400 or above).
std::string status_failure(long status);

// The Mozilla root list built into the program, as PEM text.
std::string_view embedded_ca_bundle() noexcept;

// Returns once the roots of `ca_bundle` (as in TransportSettings) are read for the HTTPS connections to
// come. The first HTTPS request starts reading them in the background; connections opened before they are
// read go out at once, and their server's certificate waits for them.
void read_roots(std::string_view ca_bundle = {});

}  // namespace velkin
