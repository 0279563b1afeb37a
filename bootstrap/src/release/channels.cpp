/*
 * Answers the release vocabulary's questions from constant tables and builds the server's URLs by
 * joining text. Most tables are indexed by the numeric value of Target or by Channel::index(), so
 * their rows must stay in the order of those enumerators. Executable file names are instead looked
 * up by package name.
 */
#include "release/channels.hpp"

#include <fmt/format.h>

#include "release/signature.hpp"

namespace velkin {
namespace {

constexpr std::array<std::string_view, 3> target_words{"player", "studio", "gvx"};

// The row is os * 3 + target: Windows (1) and Studio (1) give 4, "WindowsStudio64".
constexpr std::array<std::string_view, 6> channel_names{
    "LinuxPlayer64", "LinuxStudio64", "LinuxServer64", "WindowsPlayer64", "WindowsStudio64", "WindowsServer64"};

constexpr std::array<std::string_view, 3> client_packages{"client", "studio", "gvx"};

constexpr std::array<std::string_view, 3> player_assets{"content", "platformcontent", "shaders"};
constexpr std::array<std::string_view, 4> studio_assets{"content", "platformcontent", "shaders", "builtinplugins"};
constexpr std::array<std::string_view, 4> server_assets{"content", "platformcontent", "shaders", "internalscripts"};

struct ExecutableFile {
  std::string_view package;
  std::string_view file;
};
constexpr std::array<ExecutableFile, 4> executable_files{{
    {"bootstrapper", "VelkinBootstrapper"},
    {"client", "VelkinPlayerBeta"},
    {"studio", "VelkinStudio"},
    {"gvx", "VelkinGvx"},
}};

// Indexed by target and kept apart from executable_files, because the Server row differs from the
// file name listed for "gvx".
constexpr std::array<std::string_view, 3> launch_executables{"VelkinPlayerBeta", "VelkinStudio", "VelkinGVXService"};

// The lookups that use this are not range-checked, so a new Target needs a row in each table
// indexed by it.
constexpr std::size_t index_of(Target target) { return static_cast<std::size_t>(target); }

}  // namespace

std::string default_base_url() { return fmt::format("https://{}", service_domain); }

std::string_view target_word(Target target) noexcept { return target_words[index_of(target)]; }

std::string_view channel_name(ReleaseOs os, Target target) noexcept {
  return channel_names[Channel{os, target}.index()];
}

std::array<std::string_view, 2> executable_packages(Target target) noexcept {
  return {"bootstrapper", client_packages[index_of(target)]};
}

// The span points into constant tables with static storage, so callers may keep it.
std::span<const std::string_view> asset_folders(Target target) noexcept {
  switch (target) {
    case Target::Studio: return studio_assets;
    case Target::Server: return server_assets;
    case Target::Player: break;
  }
  // Player leaves the switch to end up here, which also gives any other value a result.
  return player_assets;
}

std::string executable_name(std::string_view package, ReleaseOs os) {
  // A package without an entry keeps its own name as the file name.
  std::string_view file = package;
  for (const auto& entry : executable_files) {
    if (entry.package == package) file = entry.file;
  }
  return os == ReleaseOs::Windows ? fmt::format("{}.exe", file) : std::string(file);
}

std::string_view launch_executable(Target target) noexcept { return launch_executables[index_of(target)]; }

std::string channel_version(std::string_view version, ReleaseOs os) {
  // The suffix test makes a second call harmless: "version-7" becomes "version-7-linux" and then
  // stays so. Windows versions pass through unchanged.
  if (os == ReleaseOs::Windows || version.ends_with("-linux")) return std::string(version);
  return fmt::format("{}-linux", version);
}

std::string manifest_url(std::string_view base_url, std::string_view channel) {
  // The base is not normalised; a trailing slash in it stays and doubles the one added here.
  return fmt::format("{}/deploy/{}/manifest.txt", base_url, channel);
}

std::string signature_url(std::string_view base_url, std::string_view channel) {
  return fmt::format("{}/deploy/{}/{}", base_url, channel, signature_file_name);
}

std::string package_url(std::string_view base_url, std::string_view version, std::string_view package) {
  // The version takes the place that the channel has in the manifest's path.
  return fmt::format("{}/deploy/{}/{}.zip", base_url, version, package);
}

}  // namespace velkin
