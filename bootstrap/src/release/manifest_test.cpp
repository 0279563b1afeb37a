#include "release/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

const std::string digest_a(64, 'a');

TEST(Manifest, ParsesTheWrittenForm) {
  const std::string text = "version-local-linux\n"
                           "bootstrapper . 10 " + digest_a + "\n"
                           "content content 20 -\n";
  const auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->version, "version-local-linux");
  ASSERT_EQ(manifest->entries.size(), 2u);
  EXPECT_EQ(manifest->entries[0], (ManifestEntry{"bootstrapper", "", 10, digest_a}));
  EXPECT_EQ(manifest->entries[1], (ManifestEntry{"content", "content", 20, "-"}));
  EXPECT_EQ(render_manifest(*manifest), text);
}

TEST(Manifest, LooseLayoutRendersCanonically) {
  const std::string text =
      "# comment first\r\n\r\n"
      "  \xC2\xA0version-7 beta \t\r\n"
      "\n# between\n"
      "client\t. +5   abc extra tokens\r\n"
      "shaders \xE3\x80\x80shaders 0 -";  // ideographic space between tokens, no final line feed
  const auto manifest = parse_manifest(text);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->version, "version-7 beta");
  EXPECT_EQ(render_manifest(*manifest), "version-7 beta\nclient . 5 abc\nshaders shaders 0 -\n");
}

TEST(Manifest, OnlyAVersionLineHasNoEntries) {
  const auto manifest = parse_manifest("version-x");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->entries.empty());
}

TEST(Manifest, MalformedInputEndsInItsError) {
  struct Case {
    std::string text;
    ManifestError expected;
    std::string message;
  };
  const std::vector<Case> cases{
      {"", ManifestError::empty(), "the manifest is empty"},
      {"\n \n# only comments\n\t\n", ManifestError::empty(), "the manifest is empty"},
      {"version-\n", ManifestError::no_version(), "the manifest has no version"},
      {"release-1\n", ManifestError::no_version(), "the manifest has no version"},
      {"version-1/2\n", ManifestError::no_version(), "the manifest has no version"},
      {std::string("version-a\0b\n", 12), ManifestError::no_version(), "the manifest has no version"},
      {"Version-1\n", ManifestError::no_version(), "the manifest has no version"},
      {"version-1\n# c\n\nclient .\n", ManifestError::bad_line(2), "line 2 is not readable"},
      {"version-1\na . 1 -\n\nb . 2\n", ManifestError::bad_line(3), "line 3 is not readable"},
      {"version-1\na/b . 1 -\n", ManifestError::bad_name("a/b"), "a/b is not a package name"},
      {"version-1\na .. 1 -\n", ManifestError::bad_name(".."), ".. is not a package name"},
      {"version-1\n" + std::string(65, 'n') + " . 1 -\n", ManifestError::bad_name(std::string(65, 'n')), ""},
      {"version-1\nn\xC3\xA9 . 1 -\n", ManifestError::bad_name("n\xC3\xA9"), "n\xC3\xA9 is not a package name"},
      {"version-1\na . -1 -\n", ManifestError::bad_line(2), "line 2 is not readable"},
      {"version-1\na . 12ab -\n", ManifestError::bad_line(2), ""},
      {"version-1\na . + -\n", ManifestError::bad_line(2), ""},
      {"version-1\na . 18446744073709551616 -\n", ManifestError::bad_line(2), ""},
      // The name is checked before the size, the folder before the size too.
      {"version-1\na! b! x -\n", ManifestError::bad_name("a!"), ""},
      {"version-1\na b! x -\n", ManifestError::bad_name("b!"), ""},
  };
  for (const auto& c : cases) {
    const auto result = parse_manifest(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.expected) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(Manifest, SizeLimits) {
  const auto largest = parse_manifest("version-1\na . 18446744073709551615 -\n");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->entries[0].size, 18446744073709551615ull);
  const auto plus = parse_manifest("version-1\na . +5 -\n");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->entries[0].size, 5u);
}

// What a server's manifest may be, told before any parsing: its bytes and its package lines, where
// comments and blank lines are no packages.
TEST(Manifest, ServerManifestsHaveLimits) {
  const auto manifest_of = [](std::size_t packages, std::string_view filler = "") {
    std::string text = "version-1\n";
    for (std::size_t i = 0; i < packages; ++i) text += fmt::format("{}p{} . 1 -\n", filler, i);
    return text;
  };
  EXPECT_EQ(manifest_beyond_limits(manifest_of(10'000)), std::nullopt);
  EXPECT_EQ(manifest_beyond_limits(manifest_of(10'001)), "the manifest lists 10001 packages, more than the 10000 allowed");
  EXPECT_EQ(manifest_beyond_limits(manifest_of(10'000, "# a comment\n\n")), std::nullopt);

  std::string largest = manifest_of(1);
  largest += "#" + std::string(manifest_size_limit - largest.size() - 1, 'x');
  ASSERT_EQ(largest.size(), manifest_size_limit);
  EXPECT_EQ(manifest_beyond_limits(largest), std::nullopt);
  EXPECT_EQ(manifest_beyond_limits(largest + "\n"), "the manifest holds 1048577 bytes, more than the 1048576 allowed");
}

// Every manifest in the written form survives render -> parse unchanged.
TEST(Manifest, RoundTripHoldsForGeneratedManifests) {
  std::mt19937_64 random(42);
  const std::string alphabet = "ABCXYZabcxyz0189-_";
  const auto name = [&](std::size_t max) {
    std::string text(1 + random() % max, 'a');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    Manifest manifest{"version-" + name(20), {}};
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      const bool no_folder = random() % 2 == 0;
      manifest.entries.push_back({name(64), no_folder ? "" : name(64), random(), random() % 3 == 0 ? "-" : package_digest(as_bytes(name(10)))});
    }
    const std::string text = render_manifest(manifest);
    const auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, manifest);
    EXPECT_EQ(render_manifest(*parsed), text);
  }
}

TEST(Manifest, DigestIsLowerCaseBlake3) {
  // The empty input's BLAKE3 digest is a published test vector.
  EXPECT_EQ(package_digest({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const auto entry = make_entry("content", "content", as_bytes("abc"));
  EXPECT_EQ(entry.size, 3u);
  EXPECT_EQ(entry.hash, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Manifest, DigestAgreesWithB3sum) {
  if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  testing::TempFolder folder;
  // Sizes around BLAKE3's chunk (1 KiB) and the SIMD batch boundaries, plus a large input.
  std::mt19937 random(7);
  for (std::size_t size : {1ul, 63ul, 64ul, 1023ul, 1024ul, 1025ul, 16384ul, 65537ul, 3'000'001ul}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const auto path = folder / "input.bin";
    testing::write_test_file(path, bytes);
    const auto result = testing::run_process({"b3sum", "--no-names", path.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(package_digest(as_bytes(bytes)) + "\n", result.out) << "size " << size;
  }
}

TEST(Manifest, HashAcceptance) {
  // BLAKE3 of "abc".
  const std::string digest = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
  struct Case {
    std::string hash;
    bool accepted;
  };
  for (const auto& c : {Case{"-", true}, Case{"", true}, Case{digest, true}, Case{"6437b3ac", true},
                        Case{"6437", true}, Case{"6437B3AC", false},
                        Case{"6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85", false},
                        Case{digest + "0", false}, Case{"7437b3ac", false}}) {
    EXPECT_EQ(hash_accepts(c.hash, digest), c.accepted) << c.hash;
  }
}

}  // namespace
}  // namespace velkin
