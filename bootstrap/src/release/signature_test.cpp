#include "release/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkin {
namespace {

using namespace std::chrono;
using Kind = SignatureProblem::Kind;

SigningTime at(std::string_view text) {
  const auto time = parse_signing_time(text);
  EXPECT_TRUE(time.has_value()) << text;
  return time.value_or(SigningTime{});
}

SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return *SigningKey::from_seed(seed);
}

const std::string manifest = "version-7-linux\nbootstrapper . 3 " + std::string(64, 'a') + "\n";

std::string signature_text(const SigningKey& key, std::string_view channel, SigningTime signed_at,
                           std::optional<SigningTime> expires = std::nullopt, std::string_view text = manifest) {
  return render_signature_file(*key.sign(channel, signed_at, expires, text));
}

// PEM as OpenSSL writes it for the key, which the reader must take exactly as `openssl pkey -pubout` gives it.
std::string openssl_pem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string openssl_pem(const PublicKey& key) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), &EVP_PKEY_free);
  return openssl_pem(pkey.get());
}

TEST(SigningTimes, ReadOnlyTheOneFormOfRealUtcTimes) {
  EXPECT_EQ(format_signing_time(at("2026-12-17T10:04:59Z")), "2026-12-17T10:04:59Z");
  EXPECT_EQ(at("1970-01-01T00:00:00Z").time_since_epoch(), seconds(0));
  EXPECT_EQ(at("2028-02-29T23:59:59Z") + seconds(1), at("2028-03-01T00:00:00Z"));
  EXPECT_EQ(format_signing_time(at("9999-12-31T23:59:59Z") + days(1)), "9999-12-31T23:59:59Z");
  for (const char* text : {"", "2026-12-17T10:00:00", "2026-12-17 10:00:00Z", "2026-12-17t10:00:00z",
                           "2026-12-17T10:00:00+00:00", "2026-12-17T10:00:00.5Z", " 2026-12-17T10:00:00Z",
                           "2026-02-30T00:00:00Z", "2100-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                           "2026-00-10T00:00:00Z", "2026-12-17T24:00:00Z", "2026-12-17T10:60:00Z",
                           "2026-12-17T10:00:60Z", "1969-12-31T23:59:59Z", "+026-12-17T10:00:00Z",
                           "2026-1-17T10:00:00ZZ", "２026-12-17T10:00:00Z"}) {
    EXPECT_EQ(parse_signing_time(text), std::nullopt) << text;
  }
}

TEST(SignatureFile, WhatIsSignedReadsBackAsItWasWritten) {
  const SigningKey key = key_from(1);
  for (const auto expires : {std::optional<SigningTime>(), std::optional(at("2027-06-30T00:00:00Z"))}) {
    const auto file = key.sign("LinuxPlayer64", at("2026-12-17T10:00:00Z"), expires, manifest);
    ASSERT_TRUE(file.has_value());
    const std::string text = render_signature_file(*file);
    EXPECT_EQ(text.substr(0, text.find("\nkey ")),
              expires ? "velkin-signature 1\nchannel LinuxPlayer64\nsigned 2026-12-17T10:00:00Z\nexpires 2027-06-30T00:00:00Z"
                      : "velkin-signature 1\nchannel LinuxPlayer64\nsigned 2026-12-17T10:00:00Z");
    EXPECT_EQ(parse_signature_file(text), *file);
  }
}

// Anything but the exact form is refused, and the first line at fault is named (0: the file as a whole).
TEST(SignatureFile, RefusesEveryOtherForm) {
  const std::string good = signature_text(key_from(1), "LinuxPlayer64", at("2026-12-17T10:00:00Z"),
                                          at("2027-06-30T00:00:00Z"));
  ASSERT_TRUE(parse_signature_file(good).has_value());
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < good.size(); start = good.find('\n', start) + 1) {
    lines.push_back(good.substr(start, good.find('\n', start) - start));
  }
  ASSERT_EQ(lines.size(), 6u);
  const auto joined = [](const std::vector<std::string>& some) {
    std::string text;
    for (const auto& line : some) text += line + "\n";
    return text;
  };
  // The good file with line `number` (from 1) changed by `change`.
  const auto with_line = [&](std::size_t number, const std::function<std::string(std::string)>& change) {
    std::vector<std::string> changed = lines;
    changed[number - 1] = change(changed[number - 1]);
    return joined(changed);
  };
  std::vector<std::string> swapped = lines;
  std::swap(swapped[3], swapped[4]);
  const auto to = [](std::string replacement) { return [=](const std::string&) { return replacement; }; };
  const std::string& key = lines[4];
  const std::string& signature = lines[5];
  std::string upper_key = key;
  std::transform(upper_key.begin() + 4, upper_key.end(), upper_key.begin() + 4, [](char c) { return std::toupper(c); });
  std::string signature_with_nul = signature;
  signature_with_nul[20] = '\0';
  struct Case {
    std::string name;
    std::string text;
    unsigned line;
  };
  const std::vector<Case> cases{
      {"empty", "", 0},
      {"no final line feed", good.substr(0, good.size() - 1), 0},
      {"a blank line at the end", good + "\n", 0},
      {"a line more", good + "comment\n", 0},
      {"carriage returns", with_line(1, [](std::string line) { return line + "\r"; }), 1},
      {"another format", with_line(1, to("velkin-signature 2")), 1},
      {"a comment for a field", with_line(1, to("# signed by hand")), 1},
      {"a channel that is no name", with_line(2, to("channel Linux/Player64")), 2},
      {"two spaces", with_line(2, to("channel  LinuxPlayer64")), 2},
      {"an empty channel", with_line(2, to("channel ")), 2},
      {"a date that does not exist", with_line(3, to("signed 2026-02-29T10:00:00Z")), 3},
      {"a local time", with_line(3, to("signed 2026-12-17T10:00:00")), 3},
      {"fields out of order", joined(swapped), 4},
      {"upper-case digits", with_line(5, to(upper_key)), 5},
      {"a key too short", with_line(5, to(key.substr(0, key.size() - 2))), 5},
      {"a signature too long", with_line(6, to(signature + "00")), 6},
      {"a space at the end", with_line(6, to(signature + " ")), 6},
      {"a NUL in the signature", with_line(6, to(signature_with_nul)), 6},
      {"longer than any signature", with_line(2, to("channel " + std::string(1024, 'L'))), 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_signature_file(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().line, c.line) << c.name;
  }
}

TEST(PublicKeys, ReadsTheKeysOpenSslWritesWithCommentsBetween) {
  const PublicKey first = key_from(1).public_key(), second = key_from(2).public_key();
  const std::string file = "# the 2026 key\n" + openssl_pem(first) + "\n# rotation\r\n" + openssl_pem(second);
  EXPECT_EQ(parse_public_keys(file), (std::vector<PublicKey>{first, second}));
  EXPECT_EQ(key_hex(first).size(), 64u);
  EXPECT_EQ(key_id(first), key_hex(first).substr(0, 16));
}

TEST(PublicKeys, RefusesAnythingButEd25519PublicKeys) {
  const std::string pem = openssl_pem(key_from(1).public_key());
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                               &EVP_PKEY_free);
  ASSERT_TRUE(ec);
  std::string bad_base64 = pem;
  bad_base64[bad_base64.find('\n') + 5] = '*';
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"nothing", "", "it holds no public key"},
      {"only comments", "# no key yet\n\n", "it holds no public key"},
      {"text between keys", pem + "and another\n" + pem, "line 4 is neither a key nor a comment"},
      {"the same key twice", pem + pem, "the key ending on line 6 is there twice"},
      {"an EC key", openssl_pem(ec.get()), "the key ending on line 4 is not an Ed25519 public key"},
      {"a broken line", bad_base64, "the key ending on line 3 is not base64"},
      {"no end", pem.substr(0, pem.rfind("-----END")), "a key has no end line"},
      {"a private key", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
       "line 1 is neither a key nor a comment"},
  };
  for (const auto& c : cases) {
    const auto keys = parse_public_keys(c.text);
    ASSERT_FALSE(keys.has_value()) << c.name;
    EXPECT_EQ(keys.error(), c.error) << c.name;
  }
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  const SigningKey first = key_from(1), second = key_from(2), stranger = key_from(3);
  const std::vector<PublicKey> keys{first.public_key(), second.public_key()};
  const SigningTime signed_at = at("2026-12-17T10:00:00Z");
  SignatureCheck check{"LinuxPlayer64", keys, at("2026-12-20T00:00:00Z"), at("2026-12-01T00:00:00Z")};

  std::expected<SigningTime, SignatureProblem> checked(std::optional<std::string> signature,
                                                       std::string_view text = manifest) const {
    return check_manifest_signature(signature, text, check);
  }
};

TEST_F(SignatureCheckTest, AcceptsAManifestSignedByAnyOfTheKeysForItsChannel) {
  EXPECT_EQ(checked(signature_text(first, "LinuxPlayer64", signed_at)), signed_at);
  EXPECT_EQ(checked(signature_text(second, "LinuxPlayer64", signed_at, at("2026-12-20T00:00:01Z"))), signed_at);
  // Signed at the very time the installed version was: no older.
  EXPECT_EQ(checked(signature_text(first, "LinuxPlayer64", at("2026-12-01T00:00:00Z"))), at("2026-12-01T00:00:00Z"));
  check.installed_since.reset();
  EXPECT_EQ(checked(signature_text(first, "LinuxPlayer64", at("2000-01-01T00:00:00Z"))), at("2000-01-01T00:00:00Z"));
}

TEST_F(SignatureCheckTest, SaysWhyItRefusesOne) {
  const std::string good = signature_text(first, "LinuxPlayer64", signed_at);
  std::string changed_manifest = manifest;
  changed_manifest[changed_manifest.size() - 2] = 'b';
  std::string other_channel_named = good;
  other_channel_named.replace(good.find("LinuxPlayer64"), 13, "LinuxStudio64");
  // The key's bare signature over the manifest alone, without what a signature of ours covers around it.
  auto bare = *first.sign("LinuxPlayer64", signed_at, std::nullopt, manifest);
  {
    std::size_t length = bare.signature.size();
    std::array<std::uint8_t, 32> seed;
    seed.fill(1);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    ASSERT_EQ(EVP_DigestSign(context.get(), bare.signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()), 1);
  }
  struct Case {
    std::string name;
    std::optional<std::string> signature;
    std::string manifest_text;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no signature file", std::nullopt, manifest, Kind::Unsigned, "the manifest is not signed"},
      {"a file that is no signature", "<html>not found</html>\n", manifest, Kind::Unreadable,
       "the manifest's signature would not read"},
      {"a key held by no build", signature_text(stranger, "LinuxPlayer64", signed_at), manifest, Kind::UnknownKey,
       "the manifest is signed by an unknown key " + key_id(stranger.public_key())},
      {"one byte of the manifest changed", good, changed_manifest, Kind::BadSignature,
       "the signature does not match the manifest"},
      {"the channel line changed", other_channel_named, manifest, Kind::BadSignature,
       "the signature does not match the manifest"},
      {"the manifest signed alone", render_signature_file(bare), manifest, Kind::BadSignature,
       "the signature does not match the manifest"},
      {"another channel's signature", signature_text(first, "LinuxStudio64", signed_at), manifest, Kind::OtherChannel,
       "the manifest is signed for LinuxStudio64, not LinuxPlayer64"},
      {"expired", signature_text(first, "LinuxPlayer64", signed_at, at("2026-12-19T23:59:59Z")), manifest,
       Kind::Expired, "the manifest's signature expired at 2026-12-19T23:59:59Z"},
      {"expiring this very second", signature_text(first, "LinuxPlayer64", signed_at, check.now), manifest,
       Kind::Expired, "the manifest's signature expired at 2026-12-20T00:00:00Z"},
      {"older than the installed version", signature_text(second, "LinuxPlayer64", at("2026-11-30T23:59:59Z")),
       manifest, Kind::Older,
       "the manifest was signed before the installed version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checked(c.signature, c.manifest_text), std::unexpected(SignatureProblem{c.kind, c.message})) << c.name;
  }
}

}  // namespace
}  // namespace velkin
