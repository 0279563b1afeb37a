/*
 * Tests file hashing and channel verification on real files in temporary folders. The first tests
 * compare digest_file and digest_mapped with digests of the same bytes in memory and feed them
 * paths that are not regular files. The channel tests write a manifest with its packages, or pack
 * a whole release with run_pack_mode, and compare the complete list from verify_channel, so the
 * order and the exact wording of the problems count too.
 */
#include "tools/verify.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <cstdio>
#include <string>
#include <vector>

#include "release/manifest.hpp"
#include "support/temp_folder.hpp"
#include "tools/pack.hpp"
#include "tools/zip_writer.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

std::string digest_of(std::string_view data) { return package_digest(as_bytes(data)); }

// A ZIP archive holding one small file under each name.
std::string archive_of(std::initializer_list<std::string_view> names) {
  auto writer = ZipWriter::create();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_TRUE(writer.has_value());
  for (const std::string_view name : names) EXPECT_TRUE(writer->add(name, as_bytes("data")).has_value());
  // finish can only be called on an rvalue, so the writer is given up here.
  auto archive = std::move(*writer).finish();
  EXPECT_TRUE(archive.has_value());
  return std::string(as_text(archive->view()));
}

TEST(DigestFile, EqualsThePackageDigestOfTheBytes) {
  testing::TempFolder folder;
  std::string large(3 << 20, '\0');
  // Keeps the low byte of each value, so the content varies: index 1 gives 7919 >> 5 = 247, and
  // index 2 gives 494, stored as 238.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 >> 5);
  // The empty file is the edge case for a mapping, because mmap refuses a length of zero.
  for (const std::string& data : {std::string(), std::string("abc"), large}) {
    testing::write_test_file(folder / "file", data);
    EXPECT_EQ(digest_file(folder / "file"), (FileDigest{data.size(), digest_of(data)}));
  }
  fs::create_directories(folder / "dir");
  EXPECT_EQ(digest_file(folder / "dir").error(), std::make_error_code(std::errc::is_a_directory));
  EXPECT_EQ(digest_file(folder / "absent").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Opening a FIFO for reading waits for a writer, and a device never ends: neither may hang a tool.
TEST(DigestFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testing::TempFolder folder;
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  // The path is a symbolic link, and its target is a device that delivers zero bytes without end.
  fs::create_symlink("/dev/zero", folder / "zero");
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    // Runs on its own thread so that the wait can be limited. The destructor of the future waits
    // for that thread, so a stuck digest_file would hold the test even after FAIL.
    auto digest = std::async(std::launch::async, [&] { return digest_file(folder / name); });
    if (digest.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets a waiting open return, so that the test ends with its failure instead of hanging.
      const int writer = ::open((folder / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
      // reading, so the descriptor may be negative.
      if (writer >= 0) ::close(writer);
      FAIL() << "digest_file is still waiting";
    }
    EXPECT_EQ(digest.get().error(), std::make_error_code(std::errc::invalid_argument));
  }
}

TEST(DigestFile, AMappingLongerThanTheFileFailsInsteadOfEndingTheProcess) {
  testing::TempFolder folder;
  // Ten bytes fill part of one page. With pages of 4096 bytes, the second and third page of the
  // 12288-byte mapping below lie wholly past the end.
  testing::write_test_file(folder / "file", "ten bytes!");
  const int fd = ::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Pages wholly past the end of the file raise SIGBUS when touched, as they do after a truncation.
  EXPECT_EQ(digest_mapped(fd, 3 * 4096), std::nullopt);
  // The same descriptor with the right length must still work after the failed attempt.
  EXPECT_EQ(digest_mapped(fd, 10), digest_of("ten bytes!"));
  ::close(fd);
}

TEST(PackageDigests, PrefetchingOnThreadsGivesWhatHashingOneByOneGives) {
  testing::TempFolder folder;
  std::vector<fs::path> paths;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(folder / fmt::format("p{}.zip", i));
    // The sizes rise from 0 to 800000 bytes, the reverse of the order in which prefetch takes the
    // files, so a result stored under the wrong path would show.
    testing::write_test_file(paths.back(), std::string(static_cast<std::size_t>(i) * 100000, static_cast<char>('a' + i)));
  }
  paths.push_back(folder / "absent.zip");
  fs::create_directories(folder / "dir.zip");
  paths.push_back(folder / "dir.zip");
  paths.push_back(paths.front());  // listed twice, as shared packages are

  PackageDigests prefetched;
  // One path is known beforehand, which takes prefetch through its skip of known files.
  prefetched.of(paths[3]);
  // Three threads means two helpers beside the calling thread.
  prefetched.prefetch(paths, 3);
  // Errors are compared as well: the absent file and the folder must keep the error codes that
  // digest_file gives them.
  for (const fs::path& path : paths) EXPECT_EQ(prefetched.of(path), digest_file(path)) << path;
}

TEST(VerifyChannel, ReportsEveryBadPackageInManifestOrder) {
  testing::TempFolder release;
  const std::string good = archive_of({"a.txt", "sub/b.txt"});
  const std::string digest = digest_of(good);
  for (const char* name : {"exact", "short", "dash", "prefix", "upper", "other"}) {
    testing::write_test_file(release / "version-1" / (std::string(name) + ".zip"), good);
  }
  // Replaces the good copy from the loop with one that lacks its first byte. Both size and hash
  // are now wrong, and only the size is reported because it is compared first.
  testing::write_test_file(release / "version-1/short.zip", good.substr(1));
  // A folder in the place of a package: digest_file fails on it, and the problem reads as for a
  // missing file.
  fs::create_directories(release / "version-1/folder.zip");
  // Matching their entries, but no install would unpack them.
  const std::string hostile = archive_of({"fine.txt", "../../../evil.txt"});
  // The manifest below gives the true size and hash of these bytes, so only the attempt to open
  // them as an archive can find fault.
  const std::string not_zip = "not an archive at all";
  testing::write_test_file(release / "version-1/hostile.zip", hostile);
  testing::write_test_file(release / "version-1/notzip.zip", not_zip);
  // The same digits in capitals, which must not match. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t size = good.size();
  // Each entry but exact carries a fault. The entries dash, prefix, upper and other have the right
  // size, so they get as far as the hash comparison; prefix gives only the first 8 digits, and
  // other the digest of different bytes.
  testing::write_test_file(release / "LinuxPlayer64/manifest.txt",
                           fmt::format("version-1\n"
                                       "missing . {0} {1}\n"
                                       "exact . {0} {1}\n"
                                       "short content {0} {1}\n"
                                       "dash . {0} -\n"
                                       "prefix . {0} {2}\n"
                                       "upper . {0} {3}\n"
                                       "other . {0} {4}\n"
                                       "folder . {0} {1}\n"
                                       "hostile . {5} {6}\n"
                                       "notzip . {7} {8}\n",
                                       size, digest, digest.substr(0, 8), upper, digest_of("other"), hostile.size(),
                                       digest_of(hostile), not_zip.size(), digest_of(not_zip)));

  const fs::path version = release / "version-1";
  // Nine problems for ten entries, in the order of the manifest lines; exact matches and is not
  // listed.
  const std::vector<VerifyProblem> expected{
      {"LinuxPlayer64", "missing", (version / "missing.zip").string() + " is not there"},
      {"LinuxPlayer64", "short", fmt::format("size {}, the manifest says {}", size - 1, size)},
      {"LinuxPlayer64", "dash", "the hash does not match the manifest"},
      {"LinuxPlayer64", "prefix", "the hash does not match the manifest"},
      {"LinuxPlayer64", "upper", "the hash does not match the manifest"},
      {"LinuxPlayer64", "other", "the hash does not match the manifest"},
      {"LinuxPlayer64", "folder", (version / "folder.zip").string() + " is not there"},
      {"LinuxPlayer64", "hostile",
       (version / "hostile.zip").string() + " holds the entry ../../../evil.txt, which installs refuse"},
      {"LinuxPlayer64", "notzip", (version / "notzip.zip").string() + " would not open as an archive"},
  };
  EXPECT_EQ(verify_channel(release.path(), "LinuxPlayer64"), expected);
  // A shared record of digests gives the same answer, also when asked a second time.
  PackageDigests digests;
  EXPECT_EQ(verify_channel(release.path(), "LinuxPlayer64", &digests), expected);
  // Now the answers come from the stored results, including those for files that could not be
  // read.
  EXPECT_EQ(verify_channel(release.path(), "LinuxPlayer64", &digests), expected);
}

TEST(VerifyChannel, AManifestThatCannotBeUsedIsOneProblemOfTheChannel) {
  struct Case {
    const char* what;
    std::string manifest;  // empty: no file
    std::string message;
  };
  // The first two cases fail while the text is read, the last two while it is parsed. The bytes ff
  // and fe occur in no valid UTF-8, and 12ab would slip past a number parser that stops at the
  // first letter.
  const std::vector<Case> cases{
      {"missing", "", "no manifest"},
      {"not UTF-8", "version-1\nclient . 1 \xff\xfe\n", "no manifest"},
      {"no version line", "release-1\nclient . 1 -\n", "the manifest would not read"},
      {"bad size", "version-1\nclient . 12ab -\n", "the manifest would not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder release;
    fs::create_directories(release / "WindowsStudio64");
    if (!c.manifest.empty()) testing::write_test_file(release / "WindowsStudio64/manifest.txt", c.manifest);
    EXPECT_EQ(verify_channel(release.path(), "WindowsStudio64"),
              (std::vector<VerifyProblem>{{"WindowsStudio64", "", c.message}}));
  }
  testing::TempFolder release;
  // A folder named manifest.txt exists but cannot be read as a file, and gives the same message as
  // no manifest at all.
  fs::create_directories(release / "WindowsStudio64/manifest.txt");
  EXPECT_EQ(verify_channel(release.path(), "WindowsStudio64"),
            (std::vector<VerifyProblem>{{"WindowsStudio64", "", "no manifest"}}));
}

TEST(VerifyChannel, FreshlyPackedReleaseOfBothFamiliesHasNoProblem) {
  testing::TempFolder base;
  for (const char* name : {"VelkinBootstrapper", "VelkinPlayerBeta", "VelkinStudio", "VelkinGvx"}) {
    // The binaries hold just their own names, which is enough because packing and verifying do not
    // run them.
    testing::write_test_file(base / "linux" / name, name);
    testing::write_test_file(base / "win" / (std::string(name) + ".exe"), name);
  }
  testing::write_test_file(base / "assets/content/a.txt", "a");
  testing::write_test_file(base / "assets/shaders/s/b.glsl", "b");
  std::FILE* sink = std::tmpfile();
  // Both families go into one deploy folder under the same version, so the second run must leave
  // the packages of the first in agreement with their manifests.
  for (const ReleaseOs family : {ReleaseOs::Linux, ReleaseOs::Windows}) {
    const fs::path binaries = base / (family == ReleaseOs::Linux ? "linux" : "win");
    ASSERT_EQ(run_pack_mode({family, "version-local", binaries, base / "assets", base / "deploy"}, sink, sink), 0);
  }
  std::fclose(sink);
  for (const Channel channel : verification_order) {
    EXPECT_TRUE(fs::exists(base / "deploy" / channel_name(channel) / "manifest.txt"));
    EXPECT_EQ(verify_channel(base / "deploy", channel_name(channel)), std::vector<VerifyProblem>{});
  }
}

}  // namespace
}  // namespace velkin
