#pragma once
// The release vocabulary shared by the installer, the downloader and the maintainer tools:
// targets, operating-system families, channels, package tables, executable names and URLs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkin {

inline constexpr std::string_view product_name = "Velkin";

// The service's own host. The default base URL is derived from it, launch links may only name it
// (or its sub-domains) as join-script host, and the window shows it in its header line.
inline constexpr std::string_view service_domain = "velkin.games";
std::string default_base_url();

// The service's URI schemes, in the order in which a link is tested against them and registered.
inline constexpr std::array<std::string_view, 6> launch_schemes{
    "velkin-player", "velkin-studio", "velkin-client", "q71-player", "q71-studio", "q71-client"};

enum class Target : std::uint8_t { Player = 0, Studio = 1, Server = 2 };
enum class ReleaseOs : std::uint8_t { Linux = 0, Windows = 1 };

inline constexpr std::array all_targets{Target::Player, Target::Studio, Target::Server};

struct Channel {
  ReleaseOs os;
  Target target;
  constexpr unsigned index() const { return static_cast<unsigned>(os) * 3 + static_cast<unsigned>(target); }
};

// The order in which the verifier visits the six channels.
inline constexpr std::array<Channel, 6> verification_order{{
    {ReleaseOs::Windows, Target::Player},
    {ReleaseOs::Windows, Target::Studio},
    {ReleaseOs::Windows, Target::Server},
    {ReleaseOs::Linux, Target::Player},
    {ReleaseOs::Linux, Target::Studio},
    {ReleaseOs::Linux, Target::Server},
}};

// "player", "studio", "gvx".
std::string_view target_word(Target target) noexcept;

std::string_view channel_name(ReleaseOs os, Target target) noexcept;
inline std::string_view channel_name(Channel channel) noexcept { return channel_name(channel.os, channel.target); }

// "bootstrapper" first, then the target's client package.
std::array<std::string_view, 2> executable_packages(Target target) noexcept;
std::span<const std::string_view> asset_folders(Target target) noexcept;

// File name of the executable inside an executable package; ".exe" appended for Windows.
std::string executable_name(std::string_view package, ReleaseOs os);

// The executable that an installed target must contain and that is started for it.
std::string_view launch_executable(Target target) noexcept;

// The version string a channel of this family is packed and served under: Linux versions end in "-linux".
std::string channel_version(std::string_view version, ReleaseOs os);

std::string manifest_url(std::string_view base_url, std::string_view channel);
// The detached signature beside a channel's manifest (release/signature.hpp).
std::string signature_url(std::string_view base_url, std::string_view channel);
std::string package_url(std::string_view base_url, std::string_view version, std::string_view package);

}  // namespace velkin
