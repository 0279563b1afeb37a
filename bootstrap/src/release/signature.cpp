#include "release/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "release/manifest.hpp"

namespace velkin {
namespace {

using namespace std::chrono;

constexpr std::string_view format_line = "velkin-signature 1";
// The start of every signed message. A signature made for anything else of ours, or by another program
// with the same key, never begins with it, so it can never be passed off as a manifest's.
constexpr std::string_view message_prefix = "velkin-release-manifest-signature-v1\n";
constexpr std::size_t longest_file = 1024;
constexpr int first_year = 1970, last_year = 9999;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// OpenSSL's reason for the last failure on this thread, or a general one.
std::string openssl_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: the file has one spelling
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digit[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += digit[byte >> 4];
    text += digit[byte & 15];
  }
  return text;
}

// The value of a line "<field> <value>", or nothing when the line is not of that field.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ') return std::nullopt;
  return line.substr(name.size() + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool verifies(const PublicKey& key, std::string_view message, std::span<const std::uint8_t, 64> signature) {
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  const DigestContext context(EVP_MD_CTX_new());
  const bool valid =
      pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return valid;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, nothing else.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool pad = i >= text.size() - padding;
    const int value = pad ? 0 : base64_value(text[i]);
    if (value < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      for (int shift = 16; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
      bits = 0;
    }
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

SignatureProblem problem(SignatureProblem::Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

std::optional<SigningTime> parse_signing_time(std::string_view text) noexcept {
  // 2026-12-17T10:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = digits(text.substr(0, 4)), mo = digits(text.substr(5, 2)), d = digits(text.substr(8, 2));
  const auto h = digits(text.substr(11, 2)), mi = digits(text.substr(14, 2)), s = digits(text.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*y < first_year || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

std::string format_signing_time(SigningTime time) {
  const SigningTime earliest = sys_days(year{first_year} / January / 1);
  const SigningTime latest = sys_days(year{last_year} / December / 31) + hours(23) + minutes(59) + seconds(59);
  time = std::clamp(time, earliest, latest);
  const sys_days day_of = floor<days>(time);
  const year_month_day date(day_of);
  const hh_mm_ss clock(time - day_of);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string key_hex(const PublicKey& key) { return to_hex(key.bytes); }

std::string key_id(const PublicKey& key) { return key_hex(key).substr(0, 16); }

std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text) {
  static constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
  // SubjectPublicKeyInfo of an Ed25519 key: the algorithm 1.3.101.112, then the 32 bytes of the key.
  static constexpr std::array<std::uint8_t, 12> ed25519_prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::vector<PublicKey> keys;
  std::optional<std::string> block;
  unsigned number = 0;
  for (std::string_view rest = text; number == 0 || !rest.empty();) {
    ++number;
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!block) {
      if (line == begin) {
        block.emplace();
      } else if (line.find_first_not_of(" \t") != std::string_view::npos && !line.starts_with('#')) {
        return std::unexpected(fmt::format("line {} is neither a key nor a comment", number));
      }
      continue;
    }
    if (line != end) {
      *block += line;
      continue;
    }
    const auto der = from_base64(*block);
    block.reset();
    if (!der) return std::unexpected(fmt::format("the key ending on line {} is not base64", number));
    if (der->size() != ed25519_prefix.size() + 32 || !std::equal(ed25519_prefix.begin(), ed25519_prefix.end(), der->begin())) {
      return std::unexpected(fmt::format("the key ending on line {} is not an Ed25519 public key", number));
    }
    PublicKey key;
    std::copy(der->begin() + ed25519_prefix.size(), der->end(), key.bytes.begin());
    if (std::ranges::find(keys, key) != keys.end()) {
      return std::unexpected(fmt::format("the key ending on line {} is there twice", number));
    }
    keys.push_back(key);
  }
  if (block) return std::unexpected(std::string("a key has no end line"));
  if (keys.empty()) return std::unexpected(std::string("it holds no public key"));
  return keys;
}

std::expected<SignatureFile, SignatureFormatError> parse_signature_file(std::string_view text) {
  if (text.size() > longest_file || !text.ends_with('\n')) return std::unexpected(SignatureFormatError{0});
  const auto lines = lines_of(text);
  if (lines.size() != 5 && lines.size() != 6) return std::unexpected(SignatureFormatError{0});
  const bool has_expiry = lines.size() == 6;
  const auto fail = [](std::size_t index) { return std::unexpected(SignatureFormatError{static_cast<unsigned>(index + 1)}); };

  SignatureFile file;
  if (lines[0] != format_line) return fail(0);
  const auto channel = field(lines[1], "channel");
  if (!channel || !is_package_name(*channel)) return fail(1);
  file.channel = std::string(*channel);
  const auto signed_at = field(lines[2], "signed").and_then(parse_signing_time);
  if (!signed_at) return fail(2);
  file.signed_at = *signed_at;
  std::size_t next = 3;
  if (has_expiry) {
    const auto expires = field(lines[next], "expires").and_then(parse_signing_time);
    if (!expires) return fail(next);
    file.expires = *expires;
    ++next;
  }
  const auto key = field(lines[next], "key").and_then(from_hex<32>);
  if (!key) return fail(next);
  file.key.bytes = *key;
  ++next;
  const auto signature = field(lines[next], "signature").and_then(from_hex<64>);
  if (!signature) return fail(next);
  file.signature = *signature;
  return file;
}

std::string render_signature_file(const SignatureFile& file) {
  std::string text = fmt::format("{}\nchannel {}\nsigned {}\n", format_line, file.channel, format_signing_time(file.signed_at));
  if (file.expires) text += fmt::format("expires {}\n", format_signing_time(*file.expires));
  text += fmt::format("key {}\nsignature {}\n", key_hex(file.key), to_hex(file.signature));
  return text;
}

std::string signed_message(std::string_view channel, SigningTime signed_at, std::optional<SigningTime> expires,
                           std::string_view manifest) {
  std::string message = fmt::format("{}channel {}\nsigned {}\n", message_prefix, channel, format_signing_time(signed_at));
  if (expires) message += fmt::format("expires {}\n", format_signing_time(*expires));
  message += fmt::format("manifest {}\n", manifest.size());
  message += manifest;
  return message;
}

std::optional<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  const Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  SigningKey key;
  std::size_t length = key.public_key_.bytes.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.bytes.data(), &length) != 1 ||
      length != key.public_key_.bytes.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::ranges::copy(seed, key.seed_.begin());
  return key;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::expected<SignatureFile, std::string> SigningKey::sign(std::string_view channel, SigningTime signed_at,
                                                           std::optional<SigningTime> expires,
                                                           std::string_view manifest) const {
  const std::string message = signed_message(channel, signed_at, expires, manifest);
  const Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  const DigestContext context(EVP_MD_CTX_new());
  SignatureFile file{std::string(channel), signed_at, expires, public_key_, {}};
  std::size_t length = file.signature.size();
  if (!pkey || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), file.signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != file.signature.size()) {
    return std::unexpected(openssl_failure("the signature could not be made"));
  }
  return file;
}

std::expected<SigningTime, SignatureProblem> check_manifest_signature(std::optional<std::string_view> signature,
                                                                      std::string_view manifest,
                                                                      const SignatureCheck& check) {
  using Kind = SignatureProblem::Kind;
  if (!signature) return std::unexpected(problem(Kind::Unsigned, "the manifest is not signed"));
  const auto file = parse_signature_file(*signature);
  if (!file) return std::unexpected(problem(Kind::Unreadable, "the manifest's signature would not read"));
  if (std::ranges::find(check.keys, file->key) == check.keys.end()) {
    return std::unexpected(
        problem(Kind::UnknownKey, fmt::format("the manifest is signed by an unknown key {}", key_id(file->key))));
  }
  // The channel, the times and the manifest are all part of what was signed: none of them can be changed
  // without the signature failing here, so only after this are they worth believing.
  if (!verifies(file->key, signed_message(file->channel, file->signed_at, file->expires, manifest), file->signature)) {
    return std::unexpected(problem(Kind::BadSignature, "the signature does not match the manifest"));
  }
  if (file->channel != check.channel) {
    return std::unexpected(problem(Kind::OtherChannel,
                                   fmt::format("the manifest is signed for {}, not {}", file->channel, check.channel)));
  }
  if (file->expires && check.now >= *file->expires) {
    return std::unexpected(problem(
        Kind::Expired, fmt::format("the manifest's signature expired at {}", format_signing_time(*file->expires))));
  }
  if (check.installed_since && file->signed_at < *check.installed_since) {
    return std::unexpected(problem(Kind::Older, "the manifest was signed before the installed version"));
  }
  return file->signed_at;
}

}  // namespace velkin
