#include "launch/link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin {
namespace {

using Params = std::map<std::string, std::string>;
using Kind = LinkError::Kind;

LaunchLink link_of(std::string mode, Params params) { return {std::move(mode), std::move(params)}; }
std::unexpected<LinkError> error_of(Kind kind, std::string url = {}) { return std::unexpected(LinkError{kind, std::move(url)}); }
std::unexpected<LinkError> option_error(std::string key) {
  return std::unexpected(LinkError{Kind::OptionValue, {}, std::move(key)});
}

TEST(LaunchLinkParser, Links) {
  struct Case {
    std::string text;
    std::expected<LaunchLink, LinkError> expected;
  };
  const std::vector<Case> cases{
      // Plus layout; the leading piece has no ":" and yields nothing.
      {"velkin-player:1+launchmode:play+gameinfo:abc+launchtime:42",
       link_of("play", {{"gameinfo", "abc"}, {"launchmode", "play"}, {"launchtime", "42"}})},
      // Query layout after a piece without ":".
      {"q71-studio://launch?launchmode=edit&authcode=x", link_of("edit", {{"authcode", "x"}, {"launchmode", "edit"}})},
      // Every scheme leads to the same parse; any number of slashes is cut.
      {"velkin-studio:launchmode:play", link_of("play", {{"launchmode", "play"}})},
      {"velkin-client:///launchmode:play", link_of("play", {{"launchmode", "play"}})},
      {"q71-player:launchmode:play", link_of("play", {{"launchmode", "play"}})},
      {"q71-client:launchmode:play", link_of("play", {{"launchmode", "play"}})},
      {"velkin-player://", error_of(Kind::NoLaunchMode)},
      // Only a place: the launch mode defaults to play.
      {"velkin-player:placeid:5", link_of("play", {{"placeid", "5"}})},
      {"velkin-player:gameinfo:abc+foo:1", error_of(Kind::NoLaunchMode)},
      // An empty launch mode is still a launch mode.
      {"velkin-player:launchmode:+placeid:5", link_of("", {{"launchmode", ""}, {"placeid", "5"}})},
      // White space around the link (Unicode too) is trimmed; a blank link is empty.
      {" \t\u00a0velkin-player:launchmode:play\u2003\n", link_of("play", {{"launchmode", "play"}})},
      {"", error_of(Kind::EmptyLink)},
      {" \t\u3000\n", error_of(Kind::EmptyLink)},
      // Not ours: a web address, a scheme in capitals, a scheme without ":", a longer scheme name.
      {"https://velkin.games/games", error_of(Kind::NotOurs)},
      {"VELKIN-PLAYER:launchmode:play", error_of(Kind::NotOurs)},
      {"velkin-player", error_of(Kind::NotOurs)},
      {"velkin-playerx:launchmode:play", error_of(Kind::NotOurs)},
      // Keys match without regard to case and are stored in lower case; unknown keys are dropped; the
      // last occurrence wins.
      {"velkin-player:LaunchMode:a+LAUNCHMODE:b+foo:1+zendryLocale:de+GAMELOCALE:fr",
       link_of("b", {{"gamelocale", "fr"}, {"launchmode", "b"}, {"zendrylocale", "de"}})},
      // Values may hold further ":" and escaped separators; keys are not decoded.
      {"velkin-player:launchmode:play+gameinfo:a%2Bb%3Ac+launchtime:1:2+launch%6Dode:x",
       link_of("play", {{"gameinfo", "a+b:c"}, {"launchmode", "play"}, {"launchtime", "1:2"}})},
      // A "+" before the "?": the query is part of a plus-layout value.
      {"velkin-player:launchmode:play+x:1?placeid=5", link_of("play", {{"launchmode", "play"}})},
      // Query pairs come after the plus pairs and win; empty pieces and pieces without "=" are skipped.
      {"velkin-player:launchmode:edit?&launchmode=play&&gameinfo&ticket=a=b%26c",
       link_of("play", {{"launchmode", "play"}, {"ticket", "a=b&c"}})},
      // Only the first "?" splits.
      {"velkin-player:?launchmode=play?x&userid=7?", link_of("play?x", {{"launchmode", "play?x"}, {"userid", "7?"}})},
      // Join-script addresses: allowed, then refused with the decoded value.
      {"velkin-player:launchmode:play+placelauncherurl:https%3A%2F%2Fplay.velkin.games%2Fjoin",
       link_of("play", {{"launchmode", "play"}, {"placelauncherurl", "https://play.velkin.games/join"}})},
      {"velkin-player:launchmode:play+placelauncherurl:https%3A%2F%2Fevil.example%2Fjoin",
       error_of(Kind::UrlNotAllowed, "https://evil.example/join")},
      // The address that is checked is the one that is kept.
      {"velkin-player:launchmode:play?placelauncherurl=https://velkin.games/&placelauncherurl=https://evil.example/",
       error_of(Kind::UrlNotAllowed, "https://evil.example/")},
      {"velkin-player:launchmode:play+placelauncherurl:https://evil.example/?placelauncherurl=https://velkin.games/",
       error_of(Kind::UrlNotAllowed, "https://evil.example/?placelauncherurl=https://velkin.games/")},
      // An escaped NUL or backslash does not make another host look like a sub-domain.
      {"velkin-player:launchmode:play+placelauncherurl:https://evil.example%00.velkin.games/",
       error_of(Kind::UrlNotAllowed, std::string("https://evil.example\0.velkin.games/", 35))},
      {"velkin-player:launchmode:play+placelauncherurl:https://evil.example%5C.velkin.games/",
       error_of(Kind::UrlNotAllowed, "https://evil.example\\.velkin.games/")},
      {"velkin-player:launchmode:play+placelauncherurl:https://velkin.games%5C@evil.example/join",
       error_of(Kind::UrlNotAllowed, "https://velkin.games\\@evil.example/join")},
      {"velkin-player:launchmode:play?placelauncherurl=https://velkin.games\\@evil.example/join",
       error_of(Kind::UrlNotAllowed, "https://velkin.games\\@evil.example/join")},
      // Checks run in order: the launch mode before the address.
      {"velkin-player:placelauncherurl:http://x", error_of(Kind::NoLaunchMode)},
      // A value the client receives must not begin with "-", or the client would take it for an option.
      {"velkin-player:launchmode:play+userid:--joinScriptUrl=https://evil.example/j", option_error("userid")},
      {"velkin-player:?launchmode=play&placeid=%2D1", option_error("placeid")},
      {"velkin-player:launchmode:play+gameinfo:-T", option_error("gameinfo")},
      {"velkin-player:launchmode:play+ticket:-T+launchtime:-1", option_error("ticket")},
      {"velkin-player:launchmode:EDIT+authcode:-A+browsertrackerid:-3", option_error("authcode")},
      {"velkin-player:launchmode:play+browsertrackerid:-3", option_error("browsertrackerid")},
      // The address check comes first.
      {"velkin-player:launchmode:play+placelauncherurl:-x", error_of(Kind::UrlNotAllowed, "-x")},
      // Values the client does not receive, and ordinary values holding a "-", are kept as they are.
      {"velkin-player:launchmode:play+gameinfo:T+ticket:-x+authcode:-A+zendrylocale:-de+userid:5-6",
       link_of("play", {{"authcode", "-A"}, {"gameinfo", "T"}, {"launchmode", "play"}, {"ticket", "-x"},
                        {"userid", "5-6"}, {"zendrylocale", "-de"}})},
      {"velkin-player:launchmode:-play+placeid: -7", link_of("-play", {{"launchmode", "-play"}, {"placeid", " -7"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_launch_link(c.text), c.expected) << c.text;
}

TEST(LaunchLinkParser, ErrorTexts) {
  EXPECT_EQ(error_of(Kind::NotOurs).error().display(), "that link is not ours");
  EXPECT_EQ(error_of(Kind::NoLaunchMode).error().display(), "the link has no launch mode");
  EXPECT_EQ(error_of(Kind::EmptyLink).error().display(), "the link is empty");
  EXPECT_EQ(error_of(Kind::UrlNotAllowed, "http://velkin.games/x").error().display(),
            "http://velkin.games/x is not an allowed launch url");
  EXPECT_EQ(option_error("userid").error().display(), "the value of userid begins with \"-\"");
}

TEST(LaunchLinkParser, JoinScriptAddresses) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://velkin.games/join", true},
      {"https://velkin.games", true},
      {"https://play.velkin.games/x?y", true},
      {"https://a.b.velkin.games", true},
      {"https://velkin.games:8443/join", true},
      {"https://velkin.games#top", true},
      {"https://velkin.games?next=a@b", true},
      {"https://velkin.games/a@b", true},
      {"http://velkin.games/join", false},
      {"HTTPS://velkin.games/join", false},
      {"https://VELKIN.GAMES/join", false},
      {"https:velkin.games", false},
      {" https://velkin.games", false},
      {"https://evilvelkin.games/", false},
      {"https://velkin.games.evil.example/", false},
      {"https://velkin.gamesx/", false},
      {"https://velkin/", false},
      {"https://user@velkin.games/", false},
      {"https://velkin.games@evil.example/", false},
      {"https://velkin.games:1@evil.example/", false},
      {"https://evil.example:443.velkin.games/", false},
      {"https:///join", false},
      {"https://", false},
      {"https://:443/", false},
      {"https://evil.example\\.velkin.games/", false},
      // A backslash ends the authority for some parsers only: libcurl and RFC 3986 parsers read the host
      // after the "@" as evil.example.
      {"https://velkin.games\\@evil.example/join", false},
      {"https://velkin.games\\join", false},
      {"https://velkin.games:443\\@evil.example/", false},
      // Characters some parsers drop or decode in a host.
      {"https://evil.example\t.velkin.games/", false},
      {"https://a%2eb.velkin.games/", false},
      {"https://velkin.games%2F@evil.example/", false},
      {"https://velkin .games/", false},
      {"https://[::1].velkin.games/", false},
      {std::string("https://evil.example\0.velkin.games", 34), false},
      {std::string("https://velkin.games/\0", 22), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_launch_url(c.url), c.allowed) << c.url;
}

TEST(LaunchLinkParser, PercentDecoding) {
  struct Case {
    std::string value;
    std::string decoded;
  };
  const std::vector<Case> cases{
      {"%41", "A"},
      {"%e9", "\u00e9"},
      {"%E9x", "\u00e9x"},
      {"%ff", "\u00ff"},
      {"%00", std::string(1, '\0')},
      {"a%4", "a%4"},
      {"a%", "a%"},
      {"%", "%"},
      {"a%2Bb", "a+b"},
      // Not followed by two hexadecimal digits: the "%" and those two bytes are copied, not decoded.
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%%41", "%%41"},
      {"%zz%41", "%zzA"},
      // Bytes are never reassembled: escaped or raw, each byte of UTF-8 becomes its own character.
      {"%C3%A9", "\u00c3\u00a9"},
      {"\xC3\xA9", "\u00c3\u00a9"},
      {"\xFF", "\u00ff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.value), c.decoded) << c.value;
}

}  // namespace
}  // namespace velkin
