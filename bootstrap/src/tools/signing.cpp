/*
 * Signs the manifests of a release's channel folders with an Ed25519 key read from a PEM file.
 * run_sign_mode builds one Signer through make_signer, which checks the times and reads the key,
 * and then passes it to sign_channel for each channel folder it finds, so the channels share one
 * signing time. Failures travel upwards as bare text, and run_sign_mode puts "could not sign" in
 * front. The buffers that held key material here are wiped as soon as the key has been taken from
 * them.
 */
#include "tools/signing.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "release/channels.hpp"
#include "release/manifest.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// OpenSSL's passphrase callback: an encrypted key fails instead of asking on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// A path in a message: a name at fault may hold a line feed or other control characters.
std::string shown(const fs::path& path) { return printable(utf8_lossy(path.native())); }

// Accepts 64 lowercase hex digits, the 32 bytes of a digest written out. "-" and "cccccccc" fail
// on length, and uppercase digits are refused as well.
bool is_full_digest(std::string_view hash) {
  return hash.size() == 64 && std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Signing times carry whole seconds. Rounding down means the time is never ahead of the clock:
// 10:00:05.7 becomes 10:00:05.
SigningTime system_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace

// The key passes through three forms: PEM text, OpenSSL's key object and the raw 32-byte seed.
// Both local buffers are wiped before any return that follows their use, so a new early return
// must go after the matching OPENSSL_cleanse.
std::expected<SigningKey, std::string> read_signing_key(const fs::path& file) {
  auto pem = read_file(file);
  if (!pem) return std::unexpected(fmt::format("{}: {}", shown(file), os_error_text(pem.error())));
  // The BIO reads straight from `pem` without copying it, so the buffer may be wiped only after
  // the parse. If no BIO could be made, the parse is skipped and the result is the same error as
  // for a file without a key.
  const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  OPENSSL_cleanse(pem->data(), pem->size());
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later caller could
  // mistake them for its own.
  ERR_clear_error();
  if (!pkey) return std::unexpected(fmt::format("{} holds no unencrypted private key", shown(file)));
  // Private keys of other types parse too, for example an EC key, and are turned away here.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(fmt::format("{} is not an Ed25519 key", shown(file)));
  }
  std::array<std::uint8_t, 32> seed{};
  // Holds the buffer's capacity going in and the number of bytes written coming out, so it is
  // compared again after the call.
  std::size_t length = seed.size();
  std::optional<SigningKey> key;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &length) == 1 && length == seed.size()) {
    key = SigningKey::from_seed(seed);
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  ERR_clear_error();
  if (!key) return std::unexpected(fmt::format("{} is not an Ed25519 key", shown(file)));
  return std::move(*key);
}

std::expected<std::vector<PublicKey>, std::string> read_public_keys(const fs::path& file) {
  const auto text = read_text_file(file);
  if (!text) return std::unexpected(fmt::format("{}: {}", shown(file), os_error_text(text.error())));
  auto keys = parse_public_keys(*text);
  if (!keys) return std::unexpected(fmt::format("{}: {}", shown(file), keys.error()));
  return keys;
}

// The values are checked before the key file is opened, so a bad expiry is reported even if the
// key could not be read either.
std::expected<Signer, std::string> make_signer(const SigningValues& values, SigningTime now) {
  if (!values.key) return std::unexpected(std::string("no signing key given (--signing-key FILE)"));
  std::optional<SigningTime> expires;
  if (values.expires) {
    expires = parse_signing_time(*values.expires);
    if (!expires) {
      return std::unexpected(
          fmt::format("{} is not a time such as 2027-06-30T00:00:00Z (UTC)", printable(utf8_lossy(*values.expires))));
    }
    // An expiry equal to the signing time is refused as well. The text has parsed as a time by
    // now, so the message shows it as given, unlike the one above, which must make arbitrary input
    // printable.
    if (*expires <= now) {
      return std::unexpected(fmt::format("the expiry {} is not after the signing time {}", *values.expires,
                                         format_signing_time(now)));
    }
  }
  auto key = read_signing_key(*values.key);
  if (!key) return std::unexpected(std::move(key.error()));
  return Signer{std::move(*key), now, expires};
}

// The parsed manifest serves only for the checks. What gets signed is the text exactly as read,
// together with the channel's name, so a signature fits neither an edited manifest nor another
// channel.
std::expected<fs::path, std::string> sign_channel(const fs::path& release, std::string_view channel,
                                                  const Signer& signer) {
  const fs::path folder = release / channel;
  const auto manifest = read_text_file(folder / "manifest.txt");
  if (!manifest || !is_valid_utf8(*manifest)) return std::unexpected(std::string("no manifest"));
  const auto parsed = parse_manifest(*manifest);
  if (!parsed) return std::unexpected(std::string("the manifest would not read"));
  for (const ManifestEntry& entry : parsed->entries) {
    if (!is_full_digest(entry.hash)) {
      return std::unexpected(fmt::format("the manifest does not name {} by its full digest", entry.name));
    }
  }
  auto signature = signer.key.sign(channel, signer.signed_at, signer.expires, *manifest);
  if (!signature) return std::unexpected(std::move(signature.error()));

  // Written beside and renamed into place: a server never sends half a signature file.
  const fs::path path = folder / signature_file_name;
  const fs::path partial = folder / fmt::format(".{}.partial", signature_file_name);
  const std::string text = render_signature_file(*signature);
  // Mode 0644: anyone may read the signature, only the owner may write it.
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (auto written = write_new_file(partial, as_bytes(text), readable); !written) {
    return std::unexpected(os_error_text(written.error()));
  }
  std::error_code error;
  fs::rename(partial, path, error);
  if (error) {
    fs::remove(partial, error);
    return std::unexpected(os_error_text(error));
  }
  return path;
}

std::string signed_line(const fs::path& signature_file, const Signer& signer) {
  std::string line = fmt::format("{} (key {}, signed {}", signature_file.native(), key_id(signer.key.public_key()),
                                 format_signing_time(signer.signed_at));
  if (signer.expires) line += fmt::format(", expires {}", format_signing_time(*signer.expires));
  return line + ")";
}

// Stops at the first channel that fails; channels signed before it keep their new signature files.
// A release without a single channel folder is an error, so a mistyped path does not pass as
// success.
int run_sign_mode(const fs::path& release, const SigningValues& values, std::FILE* out, std::FILE* err) {
  const auto signer = make_signer(values, system_now());
  if (!signer) {
    print(err, "could not sign: {}\n", signer.error());
    return 1;
  }
  bool any = false;
  for (const Channel channel : verification_order) {
    std::error_code error;
    // Only the known channel names are looked up, so version folders are never touched. With the
    // error code, an absent folder gives false instead of throwing, and a release may hold just
    // some of the channels.
    if (!fs::is_directory(release / channel_name(channel), error)) continue;
    any = true;
    const auto signed_file = sign_channel(release, channel_name(channel), *signer);
    if (!signed_file) {
      print(err, "could not sign {}: {}\n", channel_name(channel), signed_file.error());
      return 1;
    }
    print(out, "{}\n", signed_line(*signed_file, *signer));
  }
  if (!any) {
    print(err, "could not sign: {} holds no channel folder\n", shown(release));
    return 1;
  }
  return 0;
}

}  // namespace velkin
