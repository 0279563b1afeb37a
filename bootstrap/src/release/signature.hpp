#pragma once
// Signed releases: the detached signature that lies beside a channel's manifest.txt as manifest.sig, what
// it signs, and the check an install or --verify makes of it. Ed25519 through OpenSSL; no I/O here.
//
// The file is six lines (five without an expiry), each ending in a line feed, nothing else:
//
//   velkin-signature 1
//   channel LinuxPlayer64
//   signed 2026-12-17T10:00:00Z
//   expires 2027-06-30T00:00:00Z          (optional)
//   key <the signer's public key: 64 lower-case hexadecimal digits>
//   signature <the Ed25519 signature: 128 lower-case hexadecimal digits>
//
// The signature covers a fixed prefix that no other message of ours begins with, the channel, the signing
// time, the expiry when there is one, and the manifest's exact bytes (see `signed_message`).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// The name of the signature file, beside manifest.txt in each channel folder of a release.
inline constexpr std::string_view signature_file_name = "manifest.sig";

// Seconds since the epoch, UTC: every time a signature carries.
using SigningTime = std::chrono::sys_seconds;

// "2026-12-17T10:00:00Z": four-digit years from 1970 to 9999, a real date, hours below 24, no leap
// second. Nothing else parses.
std::optional<SigningTime> parse_signing_time(std::string_view text) noexcept;
// The same form; times outside those years are clamped to them.
std::string format_signing_time(SigningTime time);

struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The key as the signature file names it: 64 lower-case hexadecimal digits.
std::string key_hex(const PublicKey& key);
// The first 16 of them, enough to tell keys apart in a message.
std::string key_id(const PublicKey& key);

// A file of public keys: "-----BEGIN PUBLIC KEY-----" blocks of Ed25519 keys as `openssl pkey -pubout`
// writes them, with blank lines and lines beginning with "#" allowed between the blocks. Anything else
// between them, a key of another kind, the same key twice or no key at all fails, saying why. The build
// reads its key file by the same rules (scripts/embed-release-keys.py).
std::expected<std::vector<PublicKey>, std::string> parse_public_keys(std::string_view text);

struct SignatureFile {
  std::string channel;
  SigningTime signed_at;
  std::optional<SigningTime> expires;
  PublicKey key;
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const SignatureFile&, const SignatureFile&) = default;
};

// Why a signature file would not read: the number of the first line at fault, counted from 1, or 0 when
// the file as a whole is wrong (too long, not ending in a line feed, too few or too many lines).
struct SignatureFormatError {
  unsigned line = 0;
  friend bool operator==(const SignatureFormatError&, const SignatureFormatError&) = default;
};

// The strict reader: exactly the lines above, in that order, single spaces, lower-case digits, no
// carriage returns, no comments, at most 1 KiB. Anything else fails; nothing partial is returned.
std::expected<SignatureFile, SignatureFormatError> parse_signature_file(std::string_view text);
// The written form, which parses back to the same value.
std::string render_signature_file(const SignatureFile& file);

// What the signature is made over.
std::string signed_message(std::string_view channel, SigningTime signed_at, std::optional<SigningTime> expires,
                           std::string_view manifest);

// An Ed25519 private key held in memory while signing, and wiped from it afterwards.
class SigningKey {
 public:
  // From the 32-byte seed that an Ed25519 private key is; nothing when OpenSSL refuses it.
  static std::optional<SigningKey> from_seed(std::span<const std::uint8_t, 32> seed);
  ~SigningKey();
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;

  const PublicKey& public_key() const noexcept { return public_key_; }

  // Signs the manifest's exact bytes for the channel. Fails only when OpenSSL does, with its reason.
  std::expected<SignatureFile, std::string> sign(std::string_view channel, SigningTime signed_at,
                                                 std::optional<SigningTime> expires, std::string_view manifest) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_key_;
};

// Why a manifest's signature is not accepted, with the one text of its kind that the installer and
// --verify show.
struct SignatureProblem {
  enum class Kind : std::uint8_t { Unsigned, Unreadable, UnknownKey, BadSignature, OtherChannel, Expired, Older };

  Kind kind;
  std::string message;

  friend bool operator==(const SignatureProblem&, const SignatureProblem&) = default;
};

struct SignatureCheck {
  std::string_view channel;                    // the channel whose manifest this is
  std::span<const PublicKey> keys;             // the keys a release may be signed with
  SigningTime now;                             // for the expiry
  std::optional<SigningTime> installed_since;  // the signing time of the installed version, if known
};

// Accepts the manifest when `signature` (the signature file's text; nothing when there is none) reads,
// names one of the keys, is a valid signature over this very manifest for this channel, has not expired
// and was not made before the installed version's. Returns its signing time, which the installation
// records for the next check. The checks come in that order; the first that fails is the answer.
std::expected<SigningTime, SignatureProblem> check_manifest_signature(std::optional<std::string_view> signature,
                                                                      std::string_view manifest,
                                                                      const SignatureCheck& check);

}  // namespace velkin
