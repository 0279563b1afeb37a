#pragma once
// Launch links: the text a web page hands us through one of the service's URI schemes, turned into a
// launch mode and the few parameters the client is started with. Every byte of a link is untrusted.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "release/channels.hpp"

namespace velkin {

// The parameter names a link may carry, in lower case; any other key is dropped.
inline constexpr std::array<std::string_view, 17> accepted_link_keys{
    "launchmode", "gameinfo",   "placelauncherurl", "launchtime", "browsertrackerid", "zendrylocale",
    "gamelocale", "channel",    "placeid",          "universeid", "jobid",            "accesscode",
    "linkcode",   "userid",     "ticket",           "web",        "authcode"};

struct LaunchLink {
  // The value of "launchmode", or "play" for a link that has none but names a place.
  std::string launch_mode;
  // Accepted keys (lower case) to their percent-decoded values; "launchmode" is among them when given.
  std::map<std::string, std::string> params;

  friend bool operator==(const LaunchLink&, const LaunchLink&) = default;
};

struct LinkError {
  enum class Kind : std::uint8_t { NotOurs = 0, NoLaunchMode = 1, UrlNotAllowed = 2, EmptyLink = 3, OptionValue = 4 };

  Kind kind;
  std::string url;  // the decoded join-script address, for UrlNotAllowed only
  std::string key{};  // the parameter whose value would reach the client as an option, for OptionValue only

  // "that link is not ours", "the link has no launch mode", "{url} is not an allowed launch url",
  // "the link is empty", "the value of {key} begins with \"-\"".
  std::string display() const;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// One value of a link that the client receives: the option it follows on the client's command line and
// the link key it comes from.
struct PassedValue {
  std::string_view option;
  std::string_view key;
  const std::string* value;  // within the link
};

// What the client receives of a link, in the order of its command line: the studio code in edit mode
// only, the ticket ("gameinfo" before "ticket"), then the plain pairs. The one list that both the start of
// the client and the refusal of option-like values read.
std::vector<PassedValue> passed_values(const LaunchLink& link);

// Parses a launch link in either layout ("key:value" pieces joined by "+", or a "?key=value&..." query).
// A link is refused when a value that the client receives (see passed_values) begins with "-": the
// client would read it as an option of its own. Pure: no I/O, and any byte sequence is safe to pass.
std::expected<LaunchLink, LinkError> parse_launch_link(std::string_view text);

// Decodes "%XX" escapes. Every byte, escaped or raw, becomes the code point of the same value
// (U+0000..U+00FF), written as UTF-8; a "%" followed by two bytes that are not both hexadecimal digits
// is copied with those two bytes, which are not decoded.
std::string percent_decode(std::string_view value);

// Whether a join-script address names the service domain or one of its sub-domains over https.
bool is_allowed_launch_url(std::string_view url) noexcept;

}  // namespace velkin
