#include "launch/options.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace velkin {
namespace {

// The argument right after the first occurrence of `option` anywhere in the list.
std::optional<std::string> value_after(std::span<const std::string> args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

// --signing-key and --expires, searched like the pack values.
SigningValues resolve_signing_values(std::span<const std::string> args) {
  SigningValues values;
  if (auto v = value_after(args, "--signing-key")) values.key = *v;
  values.expires = value_after(args, "--expires");
  return values;
}

PackValues resolve_pack_values(std::span<const std::string> args) {
  PackValues values;
  const bool linux_family = std::find(args.begin(), args.end(), "--linux") != args.end();
  values.family = linux_family ? ReleaseOs::Linux : ReleaseOs::Windows;
  values.binaries = linux_family ? "builds/linux" : "builds/win";
  if (auto v = value_after(args, "--version")) values.version = *v;
  if (auto v = value_after(args, "--binaries")) values.binaries = *v;
  if (auto v = value_after(args, "--assets")) values.assets = *v;
  if (auto v = value_after(args, "--into")) values.release = *v;
  values.signing = resolve_signing_values(args);
  return values;
}

}  // namespace

const std::string_view usage_text =
    "VelkinBootstrapper [--target player|studio|gvx] [--base URL] [--console] [link]\n"
    "VelkinBootstrapper --pack [--linux] [--version V] [--binaries DIR] [--assets DIR] [--into DIR]\n"
    "VelkinBootstrapper --verify [--into DIR]\n"
    "VelkinBootstrapper --repair [--target player|studio|gvx] [--base URL]\n"
    "VelkinBootstrapper --uninstall\n";

Target target_from_word(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "studio") return Target::Studio;
  if (lower == "gvx" || lower == "gvxservice") return Target::Server;
  return Target::Player;
}

Mode scan_arguments(std::span<const std::string> args) {
  LaunchOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--base") {
      if (has_next) options.base_url = args[++i];
    } else if (arg == "--target") {
      options.target = has_next ? target_from_word(args[i + 1]) : Target::Player;
      if (has_next) ++i;
    } else if (arg == "--console") {
      options.console = true;
    } else if (arg == "--help") {
      return HelpMode{};
    } else if (arg == "--where") {
      return WhereMode{};
    } else if (arg == "--pack") {
      return PackMode{resolve_pack_values(args)};
    } else if (arg == "--verify") {
      VerifyMode mode;
      if (auto into = value_after(args, "--into")) mode.release = *into;
      if (auto keys = value_after(args, "--public-key")) mode.public_keys = *keys;
      return mode;
    } else if (arg == "--sign") {
      SignMode mode;
      if (auto into = value_after(args, "--into")) mode.release = *into;
      mode.signing = resolve_signing_values(args);
      return mode;
    } else if (arg == "--manifest") {
      ManifestMode mode;
      if (i + 1 < args.size()) mode.folder = args[i + 1];
      if (i + 2 < args.size()) mode.version = args[i + 2];
      return mode;
    } else if (arg == "--uninstall") {
      return UninstallMode{};
    } else if (arg == "--repair") {
      RepairMode mode;
      if (auto word = value_after(args, "--target")) mode.target = target_from_word(*word);
      if (auto base = value_after(args, "--base")) mode.base_url = *base;
      return mode;
    } else {
      options.link = arg;
    }
  }
  return options;
}

}  // namespace velkin
