// libFuzzer target: parse_launch_link never crashes, keeps only accepted lower-case keys, yields valid
// UTF-8 of Latin-1 characters, lets no join-script address through whose host a WHATWG-style or an RFC 3986
// parser would read as another host, passes the client no value that begins with "-", and its result
// survives a round trip through a link rebuilt from it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "launch/client.hpp"
#include "launch/link.hpp"
#include "release/channels.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The bytes of text whose characters are all U+0000..U+00FF; aborts on anything else.
std::string latin1_bytes(std::string_view text) {
  require(velkin::is_valid_utf8(text));
  std::string bytes;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = velkin::next_code_point(text, pos);
    require(c <= 0xFF);
    bytes += static_cast<char>(c);
  }
  return bytes;
}

// The host of an https address as a WHATWG-style parser reads it: tabs and line breaks dropped, the
// authority ended at "/", "\", "?" or "#", the user part up to the last "@" dropped, the port cut, percent
// escapes decoded and ASCII lower-cased. nullopt when it is not an https address.
std::optional<std::string> whatwg_host(std::string_view url) {
  std::string cleaned;
  std::ranges::copy_if(url, std::back_inserter(cleaned), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  constexpr std::string_view scheme = "https://";
  if (!std::string_view(cleaned).starts_with(scheme)) return std::nullopt;
  std::string_view rest = std::string_view(cleaned).substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return velkin::ascii_lower(latin1_bytes(velkin::percent_decode(authority.substr(0, authority.find(':')))));
}

// The same host as RFC 3986 (and libcurl) reads it: the authority ends at "/", "?" or "#" only, nothing is
// dropped or decoded, and host names compare without regard to case.
std::optional<std::string> rfc3986_host(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return velkin::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_service_host(std::string_view host) {
  return host == velkin::service_domain || host.ends_with(fmt::format(".{}", velkin::service_domain));
}

// The client gets the address as a C string; whichever parser it uses, the host must be the service's
// and the same under both readings.
bool client_sees_service_host(std::string_view url) {
  url = url.substr(0, url.find('\0'));
  const auto whatwg = whatwg_host(url);
  const auto rfc = rfc3986_host(url);
  return whatwg && rfc && *whatwg == *rfc && is_service_host(*rfc);
}

// A plus-layout link that carries the same parameters, every value byte escaped.
std::string rebuilt_link(const velkin::LaunchLink& link) {
  std::string text = "velkin-player:";
  for (const auto& [key, value] : link.params) {
    text += fmt::format("+{}:", key);
    for (const char byte : latin1_bytes(value)) text += fmt::format("%{:02X}", static_cast<unsigned char>(byte));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  require(latin1_bytes(velkin::percent_decode(text)).size() <= text.size());

  const auto link = velkin::parse_launch_link(text);
  if (!link) {
    const auto& error = link.error();
    if (error.kind == velkin::LinkError::Kind::UrlNotAllowed) {
      latin1_bytes(error.url);
      require(!velkin::is_allowed_launch_url(error.url));
    }
    (void)error.display();
    return 0;
  }

  for (const auto& [key, value] : link->params) {
    require(std::ranges::find(velkin::accepted_link_keys, key) != velkin::accepted_link_keys.end());
    require(key == velkin::ascii_lower(key));
    latin1_bytes(value);
  }
  latin1_bytes(link->launch_mode);
  if (const auto mode = link->params.find("launchmode"); mode != link->params.end()) {
    require(link->launch_mode == mode->second);
  } else {
    require(link->launch_mode == "play" && link->params.contains("placeid"));
  }
  if (const auto url = link->params.find("placelauncherurl"); url != link->params.end()) {
    require(velkin::is_allowed_launch_url(url->second));
    require(client_sees_service_host(url->second));
  }

  // No value reaches the client as an option of its own.
  const auto arguments = velkin::client_arguments(*link);
  for (std::size_t i = 2; i < arguments.size(); i += 2) require(!arguments[i].starts_with('-'));

  const auto again = velkin::parse_launch_link(rebuilt_link(*link));
  require(again.has_value() && *again == *link);
  return 0;
}
