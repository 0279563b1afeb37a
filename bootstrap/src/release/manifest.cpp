/*
 * Turns manifest text into a Manifest and back, and hashes packages. LineReader feeds both
 * manifest_beyond_limits and parse_manifest, so the two agree on what counts as a line;
 * parse_manifest then cuts each package line with tokens_of and checks name, folder and size in
 * that order. It applies no limits itself, so a caller with a server's text has to ask
 * manifest_beyond_limits first. PackageHasher makes the digests that make_entry stores and
 * hash_accepts compares.
 */
#include "release/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "release/install_layout.hpp"

namespace velkin {
namespace {

// Splits manifest text into trimmed lines. A "\r" before the "\n" belongs to the line ending; trimming
// removes it anyway, as it is white space.
class LineReader {
 public:
  // Keeps a view, as do the lines handed out, so the text must outlive the reader and its lines.
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next significant line (not blank, not a comment), trimmed; nullopt at the end.
  std::optional<std::string_view> next_significant() {
    // With text ending in "\n", pos_ equals the size once more; that reads an empty last line,
    // sets done_ and ends the loop.
    while (pos_ <= text_.size() && !done_) {
      const std::size_t newline = text_.find('\n', pos_);
      std::string_view line;
      if (newline == std::string_view::npos) {
        line = text_.substr(pos_);
        done_ = true;
      } else {
        line = text_.substr(pos_, newline - pos_);
        pos_ = newline + 1;
      }
      line = trim_white_space(line);
      if (!line.empty() && line.front() != '#') return line;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// Cuts a trimmed line at runs of Unicode white space; only the first `limit` tokens are kept.
std::vector<std::string_view> tokens_of(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  while (pos < line.size() && tokens.size() < limit) {
    const std::size_t here = pos;
    // next_code_point moves pos past the character, so here keeps the offset where it began, and
    // that is where a token starts or ends.
    const bool space = is_white_space(next_code_point(line, pos));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, here - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  // The last token of a trimmed line has no white space after it to close it. For "a b c d" the
  // loop pushes three tokens and this adds "d".
  if (token_start != std::string_view::npos && tokens.size() < limit) tokens.push_back(line.substr(token_start));
  return tokens;
}

std::optional<std::uint64_t> parse_size(std::string_view token) {
  // One plus sign is accepted, so "+5" is 5, but "++5" and "-5" fail the digit test below.
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // A number of digits alone can still overflow: 18446744073709551616 is one more than 64 bits
  // hold and is refused, not wrapped.
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

// Neither "." nor "/" is allowed, so a name that passes is a single path component and cannot be
// "..".
bool is_package_name(std::string_view token) noexcept {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::Empty: return "the manifest is empty";
    case Kind::NoVersion: return "the manifest has no version";
    case Kind::BadLine: return fmt::format("line {} is not readable", line);
    // Leaves the switch for the return below, which quotes the offending token.
    case Kind::BadName: break;
  }
  return fmt::format("{} is not a package name", token);
}

std::optional<std::string> manifest_beyond_limits(std::string_view text) {
  if (text.size() > manifest_size_limit) {
    return fmt::format("the manifest holds {} bytes, more than the {} allowed", text.size(), manifest_size_limit);
  }
  LineReader lines(text);
  std::size_t significant = 0;
  while (lines.next_significant()) ++significant;
  // The first significant line is the version.
  if (significant > manifest_entry_limit + 1) {
    // With 10,000 packages there are 10,001 significant lines, which pass; one line more is
    // reported as 10,001 packages.
    return fmt::format("the manifest lists {} packages, more than the {} allowed", significant - 1,
                       manifest_entry_limit);
  }
  return std::nullopt;
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  LineReader lines(text);
  const auto version_line = lines.next_significant();
  if (!version_line) return std::unexpected(ManifestError::empty());
  // The version becomes a folder name: a "/" would nest it, and a NUL would cut it short in every system
  // call, so the folder on disk would not be the version's.
  if (!version_line->starts_with(version_prefix) || version_line->size() <= version_prefix.size() ||
      version_line->find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    // A bare "version-" ends here too, since the size must exceed the prefix. The set of refused
    // characters is built with an explicit length of 2 because its NUL would otherwise end it.
    return std::unexpected(ManifestError::no_version());
  }

  Manifest manifest{std::string(*version_line), {}};
  std::uint64_t counter = 0;
  while (const auto line = lines.next_significant()) {
    // Counts significant lines, with the version as 1. The first package line is therefore number
    // 2, even if blank lines or comments stand before it.
    const std::uint64_t number = counter + 2;
    ++counter;
    // Anything after the fourth token is ignored, so a line may carry further fields.
    const auto tokens = tokens_of(*line, 4);
    if (tokens.size() < 4) return std::unexpected(ManifestError::bad_line(number));
    const auto name = tokens[0], folder = tokens[1], size = tokens[2], hash = tokens[3];
    if (!is_package_name(name)) return std::unexpected(ManifestError::bad_name(name));
    if (folder != "." && !is_package_name(folder)) {
      return std::unexpected(ManifestError::bad_name(folder));
    }
    const auto bytes = parse_size(size);
    if (!bytes) return std::unexpected(ManifestError::bad_line(number));
    // The "." becomes an empty folder, which render_manifest writes as "." again. The hash is
    // stored as found, without a check of its form.
    manifest.entries.push_back(
        {std::string(name), folder == "." ? std::string() : std::string(folder), *bytes, std::string(hash)});
  }
  return manifest;
}

std::string render_manifest(const Manifest& manifest) {
  std::string text = fmt::format("{}\n", manifest.version);
  for (const auto& entry : manifest.entries) {
    text += fmt::format("{} {} {} {}\n", entry.name, entry.folder.empty() ? "." : entry.folder, entry.size, entry.hash);
  }
  return text;
}

std::string PackageHasher::finish() const {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  // Finalizing leaves the state unchanged, so more bytes may be added afterwards and finish called
  // again.
  blake3_hasher_finalize(&state_, digest.data(), digest.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first: 0xA7 is written "a7".
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0x0F];
  }
  return hex;
}

std::string package_digest(ByteView bytes) {
  PackageHasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finish();
}

ManifestEntry make_entry(std::string_view name, std::string_view folder, ByteView package) {
  return {std::string(name), std::string(folder), package.size(), package_digest(package)};
}

bool hash_accepts(std::string_view entry_hash, std::string_view digest) noexcept {
  if (entry_hash.empty() || entry_hash == "-") return true;
  // A shortened hash works as a prefix: "ab" accepts a digest beginning "ab12". The comparison is
  // case-sensitive, so upper-case letters do not match what finish writes.
  return digest.starts_with(entry_hash);
}

}  // namespace velkin
