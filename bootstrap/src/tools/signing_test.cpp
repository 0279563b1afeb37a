/*
 * Runs the sign, pack and verify modes on temporary releases and compares their exit status,
 * output and files. Keys are made from a seed of one repeated byte, so a test can name the
 * expected public key by its number without reading a file. The SignMode fixture covers signing an
 * existing release, first where it succeeds and then through a table of refusals. The last test
 * packs and signs both families, spoils the channels one by one and reads the verifier's report.
 */
#include "tools/signing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "release/channels.hpp"
#include "support/captured_stream.hpp"
#include "support/temp_folder.hpp"
#include "tools/pack.hpp"
#include "tools/verify.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::read_test_file;
using testing::TempFolder;
using testing::write_test_file;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The same fill byte gives the same key each time, here through OpenSSL and in public_key_of
// through SigningKey. The tests can therefore check the program's own key handling against keys
// that OpenSSL wrote.
Pkey ed25519(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
}

// What `openssl genpkey` and `openssl pkey -pubout` would write for the key.
std::string pem(EVP_PKEY* key, bool private_key, const EVP_CIPHER* cipher = nullptr) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  static unsigned char passphrase[] = "secret";
  // Without a cipher the private key is written unencrypted. With one, the passphrase is passed
  // with length 6, which leaves out the terminating zero of "secret".
  const int written = private_key ? PEM_write_bio_PrivateKey(bio.get(), key, cipher, cipher ? passphrase : nullptr,
                                                             cipher ? 6 : 0, nullptr, nullptr)
                                  : PEM_write_bio_PUBKEY(bio.get(), key);
  EXPECT_EQ(written, 1);
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating zero, so the string is built
  // with the explicit size and before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

PublicKey public_key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SigningKey::from_seed(seed)->public_key();
}

SigningTime now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A pinned manifest of one package, which need not exist to be signed.
std::string manifest_of(std::string_view version, std::string_view hash = std::string(64, 'c')) {
  // The default hash of 64 times "c" passes as a full digest; tests hand in "-" or a shorter run
  // to have the manifest refused. The view onto the default argument stays valid here because the
  // temporary string lives until the caller's full expression ends.
  return fmt::format("{}\nbootstrapper . 3 {}\n", version, hash);
}

struct ModeRun {
  int status;
  std::string out;
  std::string err;
};

// Calls a mode with two captured streams in place of stdout and stderr, and collects their text
// once the mode has returned. Works for any callable that takes the two streams and returns an
// exit status.
template <typename Mode>
ModeRun run(Mode mode) {
  CapturedStream out, err;
  const int status = mode(out.get(), err.get());
  return {status, out.text(), err.text()};
}

// Provides key 1 as a private and a public PEM file. The release folder is only named, not
// created, so each test decides which channel folders exist.
class SignMode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_test_file(folder_ / "keys/first.pem", pem(ed25519(1).get(), true));
    write_test_file(folder_ / "keys/first.pub.pem", pem(ed25519(1).get(), false));
  }

  ModeRun sign(SigningValues values) {
    return run([&](std::FILE* out, std::FILE* err) { return run_sign_mode(release(), values, out, err); });
  }
  fs::path release() const { return folder_ / "deploy"; }
  fs::path key() const { return folder_ / "keys/first.pem"; }

  TempFolder folder_;
};

// Two channels of different families are signed in one run. Besides the files themselves, the test
// fixes the order of the printed lines and the single signing time they share.
TEST_F(SignMode, SignsEveryChannelFolderWithOneTimeInTheVerifierOrder) {
  write_test_file(release() / "LinuxPlayer64/manifest.txt", manifest_of("version-1-linux"));
  write_test_file(release() / "WindowsStudio64/manifest.txt", manifest_of("version-1"));
  // A version folder carries no channel name, so it must be passed over without a signature or a
  // line of output.
  fs::create_directories(release() / "version-1");
  const SigningTime before = now();
  const ModeRun result = sign({key(), "2099-01-01T00:00:00Z"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::vector<std::string> lines;
  // Visits the channels in the order the mode must print them, Windows first, although the Linux
  // folder was created first. lines[0] therefore belongs to WindowsStudio64.
  for (const char* channel : {"WindowsStudio64", "LinuxPlayer64"}) {
    const std::string signature = read_test_file(release() / channel / "manifest.sig");
    const auto file = parse_signature_file(signature).value();
    const std::vector<PublicKey> keys{public_key_of(1)};
    // A signature that checks out yields its signing time. Comparing that with the time parsed
    // from the file tests the signature and the returned value in one step.
    EXPECT_EQ(check_manifest_signature(signature, read_test_file(release() / channel / "manifest.txt"),
                                       {channel, keys, before, std::nullopt}),
              file.signed_at);
    // The exact second is not known in advance, so the time is bounded by the clock read before
    // the run and the clock read now.
    EXPECT_GE(file.signed_at, before);
    EXPECT_LE(file.signed_at, now());
    lines.push_back(fmt::format("{} (key {}, signed {}, expires 2099-01-01T00:00:00Z)\n",
                                (release() / channel / "manifest.sig").string(), key_id(public_key_of(1)),
                                format_signing_time(file.signed_at)));
  }
  EXPECT_EQ(result.out, lines[0] + lines[1]);
  // Compares the two files directly: the mode reads the clock once, so even a run that crosses
  // into the next second gives both channels the same time.
  EXPECT_EQ(parse_signature_file(read_test_file(release() / "LinuxPlayer64/manifest.sig"))->signed_at,
            parse_signature_file(read_test_file(release() / "WindowsStudio64/manifest.sig"))->signed_at);
  EXPECT_FALSE(fs::exists(release() / "LinuxPlayer64/.manifest.sig.partial"));
}

// Nothing is signed, and the line says why.
TEST_F(SignMode, RefusesWhatItCannotSignSoundly) {
  const fs::path keys = folder_ / "keys";
  // A valid private key of the wrong type. It gets through the PEM parser and must be caught by
  // the type check, hence a different message from the public and the encrypted key.
  write_test_file(keys / "ec.pem", pem(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free).get(), true));
  // The same key as first.pem, so the encryption alone is the reason for the refusal.
  write_test_file(keys / "encrypted.pem", pem(ed25519(1).get(), true, EVP_aes_256_cbc()));
  // An empty `manifest` means that no channel folder is created. An `err` that does not end in a
  // line feed is compared only as a beginning.
  struct Case {
    std::string name;
    std::string manifest;
    SigningValues values;
    std::string err;
  };
  const std::string manifest = manifest_of("version-1-linux");
  // The first seven cases fail while the key and times are prepared, before any channel is looked
  // at, so their messages name no channel. The last three get as far as LinuxPlayer64 and name it.
  const std::vector<Case> cases{
      {"no key", manifest, {std::nullopt, std::nullopt}, "could not sign: no signing key given (--signing-key FILE)\n"},
      {"a missing key file", manifest, {keys / "absent.pem", std::nullopt},
       fmt::format("could not sign: {}: No such file or directory (os error 2)\n", (keys / "absent.pem").string())},
      {"a public key", manifest, {keys / "first.pub.pem", std::nullopt},
       fmt::format("could not sign: {} holds no unencrypted private key\n", (keys / "first.pub.pem").string())},
      {"an encrypted key", manifest, {keys / "encrypted.pem", std::nullopt},
       fmt::format("could not sign: {} holds no unencrypted private key\n", (keys / "encrypted.pem").string())},
      {"an EC key", manifest, {keys / "ec.pem", std::nullopt},
       fmt::format("could not sign: {} is not an Ed25519 key\n", (keys / "ec.pem").string())},
      {"a date for an expiry", manifest, {key(), "2099-01-01"},
       "could not sign: 2099-01-01 is not a time such as 2027-06-30T00:00:00Z (UTC)\n"},
      // Followed by the signing time, the second the mode ran in.
      {"an expiry passed", manifest, {key(), "2001-01-01T00:00:00Z"},
       "could not sign: the expiry 2001-01-01T00:00:00Z is not after the signing time 20"},
      {"no channel", "", {key(), std::nullopt},
       fmt::format("could not sign: {} holds no channel folder\n", release().string())},
      {"a manifest that does not read", "release 7\n", {key(), std::nullopt},
       "could not sign LinuxPlayer64: the manifest would not read\n"},
      {"a package without a digest", manifest_of("version-1-linux", "-"), {key(), std::nullopt},
       "could not sign LinuxPlayer64: the manifest does not name bootstrapper by its full digest\n"},
      {"a shortened digest", manifest_of("version-1-linux", "cccccccc"), {key(), std::nullopt},
       "could not sign LinuxPlayer64: the manifest does not name bootstrapper by its full digest\n"},
  };
  for (const auto& c : cases) {
    // Starts each case without a release, so the missing-signature check below cannot be met or
    // upset by files of the case before.
    fs::remove_all(release());
    if (!c.manifest.empty()) write_test_file(release() / "LinuxPlayer64/manifest.txt", c.manifest);
    const ModeRun result = sign(c.values);
    EXPECT_EQ(result.status, 1) << c.name;
    // With a final line feed, npos keeps the whole output and the comparison is exact. The case of
    // the passed expiry ends in "20", the first digits of the current year, so only that many
    // characters are compared.
    EXPECT_EQ(result.err.substr(0, c.err.ends_with('\n') ? std::string::npos : c.err.size()), c.err) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_FALSE(fs::exists(release() / "LinuxPlayer64/manifest.sig")) << c.name;
  }
}

// Both families packed and signed, then each channel spoiled in its own way: --verify --public-key names
// every problem with the installer's text, the channel's signature before its packages.
TEST(VerifyWithKeys, ReportsEverySignatureProblemInChannelOrder) {
  // Both families go into one release, giving six channels. Five of them are then damaged, each
  // differently, and the sixth is signed again with the other accepted key to show that this alone
  // is no problem.
  TempFolder base;
  for (const char* name : {"VelkinBootstrapper", "VelkinPlayerBeta", "VelkinStudio", "VelkinGvx"}) {
    write_test_file(base / "linux" / name, name);
    write_test_file(base / "win" / (std::string(name) + ".exe"), name);
  }
  write_test_file(base / "assets/content/a.txt", "a");
  write_test_file(base / "first.pem", pem(ed25519(1).get(), true));
  write_test_file(base / "stranger.pem", pem(ed25519(3).get(), true));
  // Two PEM blocks in one file: signatures by key 1 or key 2 are accepted, while key 3 is left out
  // and plays the stranger.
  write_test_file(base / "keys.pub.pem", pem(ed25519(1).get(), false) + pem(ed25519(2).get(), false));
  const fs::path release = base / "deploy";
  for (const ReleaseOs family : {ReleaseOs::Linux, ReleaseOs::Windows}) {
    const SigningValues signing{base / "first.pem", std::nullopt};
    const PackValues values{family, "version-1", base / (family == ReleaseOs::Linux ? "linux" : "win"), base / "assets",
                            release, signing};
    const ModeRun packed = run([&](std::FILE* out, std::FILE* err) { return run_pack_mode(values, out, err); });
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(std::ranges::count(packed.out, '\n'), 6) << "a line per channel and one per signature";
  }
  const auto verify = [&] {
    return run([&](std::FILE* out, std::FILE* err) { return run_verify_mode(release, base / "keys.pub.pem", out, err); });
  };
  // The untouched release must verify first; otherwise the problems reported later could come from
  // packing and not from the damage done below.
  EXPECT_EQ(verify().out, "every channel matches its manifest\n");

  const std::vector<PublicKey> keys{public_key_of(1), public_key_of(2)};
  // Replaces a channel's signature with one made two days ago, by a chosen key and for a chosen
  // channel name. It calls the key directly because the sign mode would refuse an expiry in the
  // past and would sign only under the folder's own name.
  const auto resign = [&](std::string_view channel, std::uint8_t fill, std::optional<SigningTime> expires,
                          std::string_view as_channel) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    const auto file = SigningKey::from_seed(seed)->sign(as_channel, now() - std::chrono::hours(48), expires,
                                                        read_test_file(release / channel / "manifest.txt"));
    write_test_file(release / channel / "manifest.sig", render_signature_file(*file));
  };
  fs::remove(release / "WindowsPlayer64/manifest.sig");
  // Correct in every respect except that key 3 is not among the accepted ones.
  resign("WindowsStudio64", 3, std::nullopt, "WindowsStudio64");
  // Signed by an accepted key, so that the expiry of 2001 is the only thing left to object to.
  resign("WindowsServer64", 2, parse_signing_time("2001-01-01T00:00:00Z"), "WindowsServer64");
  // An accepted key and the right manifest text, but made out to LinuxStudio64, as if the
  // signature had been copied from another channel.
  resign("LinuxPlayer64", 1, std::nullopt, "LinuxStudio64");
  // One extra line feed leaves the manifest readable but changes the signed bytes, so the
  // signature no longer matches.
  write_test_file(release / "LinuxStudio64/manifest.txt", read_test_file(release / "LinuxStudio64/manifest.txt") + "\n");
  // A second problem in the same channel. No other channel's report mentions this package, so the
  // removal adds exactly one line.
  fs::remove(release / "version-1-linux/studio.zip");
  resign("LinuxServer64", 2, std::nullopt, "LinuxServer64");  // rotated to the second key: sound

  const ModeRun result = verify();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // LinuxStudio64 appears twice, which shows that a bad signature does not keep the packages from
  // being checked. LinuxServer64 does not appear at all.
  EXPECT_EQ(result.err,
            "WindowsPlayer64 : the manifest is not signed\n"
            "WindowsStudio64 : the manifest is signed by an unknown key " + key_id(public_key_of(3)) + "\n"
            "WindowsServer64 : the manifest's signature expired at 2001-01-01T00:00:00Z\n"
            "LinuxPlayer64 : the manifest is signed for LinuxStudio64, not LinuxPlayer64\n"
            "LinuxStudio64 : the signature does not match the manifest\n"
            "LinuxStudio64 studio: " + (release / "version-1-linux/studio.zip").string() + " is not there\n");

  // Without --public-key, signatures are none of --verify's business.
  const ModeRun plain = run([&](std::FILE* out, std::FILE* err) { return run_verify_mode(release, out, err); });
  // The same damaged release, verified without keys, reports nothing but the missing package.
  EXPECT_EQ(plain.err, "LinuxStudio64 studio: " + (release / "version-1-linux/studio.zip").string() + " is not there\n");

  // A private key file is given where public keys are expected. The run must end with that one
  // message, although the release still holds all the problems listed above.
  const ModeRun bad_keys =
      run([&](std::FILE* out, std::FILE* err) { return run_verify_mode(release, base / "first.pem", out, err); });
  EXPECT_EQ(bad_keys.status, 1);
  EXPECT_EQ(bad_keys.err, "could not read the public keys: " + (base / "first.pem").string() +
                              ": line 1 is neither a key nor a comment\n");
}

}  // namespace
}  // namespace velkin
