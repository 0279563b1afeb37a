#pragma once
// The argument scan: which mode the command line selects and with which values.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "release/channels.hpp"
#include "tools/pack.hpp"
#include "tools/signing.hpp"

namespace velkin {

struct LaunchOptions {
  std::string base_url = default_base_url();
  Target target = Target::Player;
  bool console = false;
  std::string link;

  friend bool operator==(const LaunchOptions&, const LaunchOptions&) = default;
};

struct HelpMode {
  friend bool operator==(const HelpMode&, const HelpMode&) = default;
};
struct WhereMode {
  friend bool operator==(const WhereMode&, const WhereMode&) = default;
};
struct PackMode {
  PackValues values;
  friend bool operator==(const PackMode&, const PackMode&) = default;
};
struct VerifyMode {
  std::filesystem::path release = "builds/deploy";
  std::optional<std::filesystem::path> public_keys;  // --public-key: signatures are checked too
  friend bool operator==(const VerifyMode&, const VerifyMode&) = default;
};
struct SignMode {
  std::filesystem::path release = "builds/deploy";
  SigningValues signing;
  friend bool operator==(const SignMode&, const SignMode&) = default;
};
struct ManifestMode {
  std::filesystem::path folder;
  std::string version = "version-local";
  friend bool operator==(const ManifestMode&, const ManifestMode&) = default;
};

struct UninstallMode {
  friend bool operator==(const UninstallMode&, const UninstallMode&) = default;
};
// --repair, with --target and --base searched in the whole list like the pack values.
struct RepairMode {
  Target target = Target::Player;
  std::string base_url = default_base_url();
  friend bool operator==(const RepairMode&, const RepairMode&) = default;
};

using Mode = std::variant<LaunchOptions, HelpMode, WhereMode, PackMode, VerifyMode, ManifestMode, UninstallMode, SignMode,
                          RepairMode>;

// "player"/"client" -> Player, "studio" -> Studio, "gvx"/"gvxservice" -> Server, compared after ASCII
// lower-casing; anything else (and the empty word) -> Player.
Target target_from_word(std::string_view word);

// Visits the arguments (program name excluded) from first to last; the first terminal option decides.
Mode scan_arguments(std::span<const std::string> args);

extern const std::string_view usage_text;

}  // namespace velkin
