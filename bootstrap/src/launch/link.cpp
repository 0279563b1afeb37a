#include "launch/link.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "release/channels.hpp"

namespace velkin {
namespace {

using Params = std::map<std::string, std::string>;

bool is_accepted_key(std::string_view lower_key) noexcept {
  return std::ranges::find(accepted_link_keys, lower_key) != accepted_link_keys.end();
}

// Later pairs replace earlier ones, so the last occurrence of a key wins.
void insert_pair(Params& params, std::string_view key, std::string_view value) {
  std::string lower_key = ascii_lower(key);
  if (!is_accepted_key(lower_key)) return;
  params.insert_or_assign(std::move(lower_key), percent_decode(value));
}

// Splits on `separator`, skips empty pieces, and splits each piece at its first `assign`; a piece without
// one is skipped.
void parse_pairs(std::string_view text, char separator, char assign, Params& params) {
  for (;;) {
    const auto end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (const auto at = piece.find(assign); at != std::string_view::npos) {
      insert_pair(params, piece.substr(0, at), piece.substr(at + 1));
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The link with its scheme and ":" cut off, or nullopt when no scheme of ours starts it.
std::optional<std::string_view> strip_scheme(std::string_view text) noexcept {
  for (const auto scheme : launch_schemes) {
    if (text.starts_with(scheme) && text.substr(scheme.size()).starts_with(':')) {
      return text.substr(scheme.size() + 1);
    }
  }
  return std::nullopt;
}

void parse_body(std::string_view body, Params& params) {
  const auto question = body.find('?');
  if (question == std::string_view::npos || body.substr(0, question).find('+') != std::string_view::npos) {
    parse_pairs(body, '+', ':', params);
    return;
  }
  parse_pairs(body.substr(0, question), '+', ':', params);
  parse_pairs(body.substr(question + 1), '&', '=', params);
}

struct ArgumentRow {
  std::string_view option;
  std::string_view key;
};

// The pairs after the studio code and the ticket, which have conditions of their own. "corescripts" is
// not an accepted link key, so its row stays idle with the parser we have.
constexpr std::array<ArgumentRow, 6> plain_arguments{{
    {"--joinScriptUrl", "placelauncherurl"},
    {"--userId", "userid"},
    {"--placeId", "placeid"},
    {"--corescripts", "corescripts"},
    {"--launchtime", "launchtime"},
    {"--browserTrackerId", "browsertrackerid"},
}};

const std::string* param(const LaunchLink& link, std::string_view key) {
  const auto found = link.params.find(std::string(key));
  return found == link.params.end() ? nullptr : &found->second;
}

// The first key, in the order of the client's command line, whose value the client receives and which
// begins with "-".
std::optional<std::string_view> option_like_passed_value(const LaunchLink& link) {
  for (const PassedValue& passed : passed_values(link)) {
    if (passed.value->starts_with('-')) return passed.key;
  }
  return std::nullopt;
}

bool is_host_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<PassedValue> passed_values(const LaunchLink& link) {
  std::vector<PassedValue> passed;
  const auto add = [&](std::string_view option, std::string_view key) {
    if (const std::string* value = param(link, key)) passed.push_back({option, key, value});
  };
  if (ascii_iequals(link.launch_mode, "edit")) add("--studioAuthCode", "authcode");
  add("--authenticationTicket", link.params.contains("gameinfo") ? "gameinfo" : "ticket");
  for (const auto& row : plain_arguments) add(row.option, row.key);
  return passed;
}

std::string LinkError::display() const {
  switch (kind) {
    case Kind::NotOurs: return "that link is not ours";
    case Kind::NoLaunchMode: return "the link has no launch mode";
    case Kind::UrlNotAllowed: return fmt::format("{} is not an allowed launch url", url);
    case Kind::OptionValue: return fmt::format("the value of {} begins with \"-\"", key);
    case Kind::EmptyLink: break;
  }
  return "the link is empty";
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 2);
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '%' && value.size() - i > 2) {
      const int high = hex_value(value[i + 1]);
      const int low = hex_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        append_utf8(out, static_cast<char32_t>(high * 16 + low));
      } else {
        // Not an escape: the "%" and the two bytes after it are copied as they are, never decoded.
        for (std::size_t k = i; k < i + 3; ++k) append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(value[k])));
      }
      i += 3;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(value[i])));
    ++i;
  }
  return out;
}

bool is_allowed_launch_url(std::string_view url) noexcept {
  constexpr std::string_view secure_scheme = "https://";
  if (!url.starts_with(secure_scheme)) return false;
  // The client gets the address as a C string: a NUL byte would cut it short after our check.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::string_view rest = url.substr(secure_scheme.size());
  // The authority runs up to the first "#", "/" or "?". URL parsers disagree about a backslash in it
  // (WHATWG parsers end the authority there, RFC 3986 parsers and libcurl do not) and a user part before
  // an "@" moves the host, so an authority holding either is refused: "https://velkin.games\@evil.example"
  // would send the client to evil.example, and "https://evil.example\.velkin.games" to evil.example too.
  const std::string_view authority = rest.substr(0, rest.find_first_of("#/?"));
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.find(':'));
  // Nothing but the characters of a host name: WHATWG parsers drop tabs and line breaks and decode percent
  // escapes in a host, so with those the host would read differently from one client to the next.
  if (!std::ranges::all_of(host, is_host_name_char)) return false;
  if (host == service_domain) return true;
  return host.size() > service_domain.size() && host.ends_with(service_domain) &&
         host[host.size() - service_domain.size() - 1] == '.';
}

std::expected<LaunchLink, LinkError> parse_launch_link(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::unexpected(LinkError{LinkError::Kind::EmptyLink, {}});
  const auto body = strip_scheme(text);
  if (!body) return std::unexpected(LinkError{LinkError::Kind::NotOurs, {}});
  const auto slashes = body->find_first_not_of('/');

  LaunchLink link;
  parse_body(slashes == std::string_view::npos ? std::string_view{} : body->substr(slashes), link.params);

  if (const auto mode = link.params.find("launchmode"); mode != link.params.end()) {
    link.launch_mode = mode->second;
  } else if (link.params.contains("placeid")) {
    link.launch_mode = "play";
  } else {
    return std::unexpected(LinkError{LinkError::Kind::NoLaunchMode, {}});
  }

  if (const auto url = link.params.find("placelauncherurl"); url != link.params.end()) {
    if (!is_allowed_launch_url(url->second)) return std::unexpected(LinkError{LinkError::Kind::UrlNotAllowed, url->second});
  }
  if (const auto key = option_like_passed_value(link)) {
    return std::unexpected(LinkError{LinkError::Kind::OptionValue, {}, std::string(*key)});
  }
  return link;
}

}  // namespace velkin
