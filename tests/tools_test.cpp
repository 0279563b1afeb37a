// The maintainer modes (--pack, --verify, --manifest) run as the built program, their archives checked
// by independent readers: unzip, Python's zipfile and b3sum.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "release/manifest.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"
#include "tools/zip_writer.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::read_test_file;
using testing::write_test_file;

// Runs the built program with `folder` as its working folder. Relative arguments such as "deploy"
// resolve there, which lets the tests expect messages with short, fixed paths instead of the name
// of the temporary folder.
testing::ProcessResult run_in(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), testing::bootstrapper_path().string());
  testing::ProcessOptions options;
  options.working_folder = folder;
  return testing::run_process(args, options);
}

// Runs one of the independent tools; `args` must hold at least its name. A missing tool counts as
// a failure of the test rather than a skip, and the ADD_FAILURE does not return, so the run is
// still attempted.
testing::ProcessResult run_peer(std::vector<std::string> args) {
  if (!testing::have_program(args.front())) ADD_FAILURE() << args.front() << " is missing; scripts/install-deps.sh installs it";
  return testing::run_process(args);
}

// Names without a suffix; make_inputs uses them as they are for the Linux folder and adds ".exe"
// for the Windows one.
constexpr const char* executables[] = {"VelkinBootstrapper", "VelkinPlayerBeta", "VelkinStudio", "VelkinGvx"};

// Executables of both families and every asset folder, with nested, empty and non-ASCII files.
void make_inputs(const fs::path& base) {
  for (const char* name : executables) {
    // The literal is split after \x7f because the E that follows is a hex digit and would become
    // part of the escape. The name in the content makes every executable different, so swapped
    // packages would change the digests.
    write_test_file(base / "linux" / name, std::string("\x7f" "ELF ") + name);
    write_test_file(base / "win" / (std::string(name) + ".exe"), std::string("MZ ") + name);
  }
  std::string model;
  // The lines repeat after 13 * 7 = 91 of them, which gives the packer a larger file that
  // compresses well beside the tiny ones.
  for (int i = 0; i < 5000; ++i) model += "v " + std::to_string(i % 13) + " " + std::to_string(i % 7) + "\n";
  write_test_file(base / "assets/content/a.txt", "alpha");
  write_test_file(base / "assets/content/models/m.obj", model);
  write_test_file(base / "assets/content/models/lod/empty.bin", "");
  // The name is "été.ttf" in UTF-8, the one entry name outside ASCII. It is there for the flag
  // that the zip header needs for such names.
  write_test_file(base / "assets/content/fonts/\xc3\xa9t\xc3\xa9.ttf", "font");
  write_test_file(base / "assets/platformcontent/pc/textures/sky.tex", "sky");
  write_test_file(base / "assets/shaders/s.glsl", "void main() {}");
  write_test_file(base / "assets/builtinplugins/p.lua", "return {}");
  write_test_file(base / "assets/internalscripts/i.lua", "return 1");
}

// Sorted because directory iteration has no fixed order, which keeps the arguments of the tools
// and the failure output the same from run to run. The match on ".zip" is case-sensitive.
std::vector<fs::path> archives_below(const fs::path& folder) {
  std::vector<fs::path> archives;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.path().extension() == ".zip") archives.push_back(item.path());
  }
  std::ranges::sort(archives);
  return archives;
}

// Maps each path relative to `folder` to the file's bytes, so that two release folders in
// different places can be compared with one ==. Folders themselves are left out, hence an empty
// one makes no difference.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files[fs::relative(item.path(), folder).string()] = read_test_file(item.path());
  }
  return files;
}

// One line per entry with the header fields as Python's zipfile reads them, after it has checked every
// entry's local header and CRC.
constexpr const char* describe_entries = R"(
import sys, zipfile
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None, path
        assert archive.comment == b"", path
        for info in archive.infolist():
            print("|".join(str(field) for field in (
                path.rsplit("/", 2)[-2] + "/" + path.rsplit("/", 1)[-1], info.filename, info.create_system,
                info.create_version, info.extract_version, hex(info.flag_bits), info.date_time,
                oct(info.external_attr >> 16), info.compress_type, len(info.extra), len(info.comment))))
)";

// Packs the Linux and then the Windows channels into the same release folder, and checks the
// result from outside in several passes: unzip reads the archives, Python lists their headers,
// b3sum recomputes the digests in the manifests, and the program's own --verify agrees. A second
// Linux pack then has to reproduce the first byte for byte.
TEST(PackMode, ArchivesOfBothFamiliesPassTheirReadersAndVerify) {
  TempFolder base;
  make_inputs(base.path());
  const auto linux_run = run_in(base.path(), {"--pack", "--linux", "--version", "version-3", "--binaries", "linux", "--into", "deploy"});
  EXPECT_EQ(linux_run.status, 0) << linux_run.err;
  EXPECT_EQ(linux_run.out,
            "deploy/LinuxPlayer64 -> version-3 (5 packages)\n"
            "deploy/LinuxStudio64 -> version-3 (6 packages)\n"
            "deploy/LinuxServer64 -> version-3 (6 packages)\n");
  EXPECT_EQ(linux_run.err, "");
  // Values searched in the whole list: --into before --pack, the Windows executables from the default folder.
  fs::create_directories(base / "builds");
  // Moves the Windows executables to builds/win, where the next run looks for them since it passes
  // no --binaries.
  fs::rename(base / "win", base / "builds/win");
  const auto windows_run = run_in(base.path(), {"--into", "deploy", "--pack", "--version", "version-3"});
  EXPECT_EQ(windows_run.status, 0) << windows_run.err;
  EXPECT_EQ(windows_run.out,
            "deploy/WindowsPlayer64 -> version-3 (5 packages)\n"
            "deploy/WindowsStudio64 -> version-3 (6 packages)\n"
            "deploy/WindowsServer64 -> version-3 (6 packages)\n");

  const auto archives = archives_below(base / "deploy");
  // Each family has nine archives although its three channels report 5 + 6 + 6 = 17 packages:
  // channels of one family share the archives in the version folder.
  ASSERT_EQ(archives.size(), 2u * 9);
  for (const fs::path& archive : archives) {
    const auto tested = run_peer({"unzip", "-t", "-q", archive.string()});
    EXPECT_EQ(tested.status, 0) << archive << tested.out << tested.err;
  }

  std::vector<std::string> python{"python3", "-c", describe_entries};
  for (const fs::path& archive : archives) python.push_back(archive.string());
  const auto described = run_peer(python);
  // A failed assert in the script ends Python with a non-zero status, so a bad CRC or an archive
  // comment stops the test here, before the listing is read.
  ASSERT_EQ(described.status, 0) << described.err;
  std::istringstream lines(described.out);
  std::map<std::string, std::string> fields_of;
  for (std::string line; std::getline(lines, line);) {
    // Splits a line at its second bar. "version-3/client.zip|VelkinPlayerBeta.exe|3|20|..." gets
    // the key up to ".exe" and the value "3|20|...", so entry names in these inputs must not
    // contain a bar.
    const auto name_end = line.find('|', line.find('|') + 1);
    fields_of[line.substr(0, name_end)] = line.substr(name_end + 1);
  }
  // In the order the script prints them: made on Unix (3), both versions 2.0, no flags, the
  // earliest date a zip can hold, a regular file with mode 0644, deflate (8), and neither extra
  // data nor a comment. The fixed date is one of the things that make repacking reproducible.
  const std::string plain = "3|20|20|0x0|(1980, 1, 1, 0, 0, 0)|0o100644|8|0|0";
  // Entries differ from `plain` in two ways. The Linux executables carry mode 0755, as they must
  // be runnable after unpacking, while the .exe files stay at 0644. The non-ASCII font name sets
  // flag 0x800, which marks a name as UTF-8.
  const std::map<std::string, std::string> expected{
      {"version-3-linux/bootstrapper.zip|VelkinBootstrapper", "3|20|20|0x0|(1980, 1, 1, 0, 0, 0)|0o100755|8|0|0"},
      {"version-3-linux/client.zip|VelkinPlayerBeta", "3|20|20|0x0|(1980, 1, 1, 0, 0, 0)|0o100755|8|0|0"},
      {"version-3-linux/studio.zip|VelkinStudio", "3|20|20|0x0|(1980, 1, 1, 0, 0, 0)|0o100755|8|0|0"},
      {"version-3-linux/gvx.zip|VelkinGvx", "3|20|20|0x0|(1980, 1, 1, 0, 0, 0)|0o100755|8|0|0"},
      {"version-3-linux/content.zip|a.txt", plain},
      {"version-3-linux/content.zip|models/m.obj", plain},
      {"version-3-linux/content.zip|models/lod/empty.bin", plain},
      {"version-3-linux/content.zip|fonts/\xc3\xa9t\xc3\xa9.ttf", "3|20|20|0x800|(1980, 1, 1, 0, 0, 0)|0o100644|8|0|0"},
      {"version-3-linux/platformcontent.zip|pc/textures/sky.tex", plain},
      {"version-3-linux/shaders.zip|s.glsl", plain},
      {"version-3-linux/builtinplugins.zip|p.lua", plain},
      {"version-3-linux/internalscripts.zip|i.lua", plain},
      {"version-3/bootstrapper.zip|VelkinBootstrapper.exe", plain},
      {"version-3/client.zip|VelkinPlayerBeta.exe", plain},
      {"version-3/studio.zip|VelkinStudio.exe", plain},
      {"version-3/gvx.zip|VelkinGvx.exe", plain},
      {"version-3/content.zip|a.txt", plain},
      {"version-3/content.zip|models/m.obj", plain},
      {"version-3/content.zip|models/lod/empty.bin", plain},
      {"version-3/content.zip|fonts/\xc3\xa9t\xc3\xa9.ttf", "3|20|20|0x800|(1980, 1, 1, 0, 0, 0)|0o100644|8|0|0"},
      {"version-3/platformcontent.zip|pc/textures/sky.tex", plain},
      {"version-3/shaders.zip|s.glsl", plain},
      {"version-3/builtinplugins.zip|p.lua", plain},
      {"version-3/internalscripts.zip|i.lua", plain},
  };
  // Whole maps are compared, so an unexpected entry fails the test just like a missing one.
  EXPECT_EQ(fields_of, expected);

  // b3sum, an independent BLAKE3, agrees with every manifest line.
  std::vector<std::string> b3sum{"b3sum"};
  for (const fs::path& archive : archives) b3sum.push_back(archive.string());
  const auto sums = run_peer(b3sum);
  ASSERT_EQ(sums.status, 0) << sums.err;
  std::map<std::string, std::string> digest_of;
  std::istringstream sum_lines(sums.out);
  // b3sum prints the digest and then the path, and >> splits at white space, which works as long
  // as the archive paths contain none.
  for (std::string digest, path; sum_lines >> digest >> path;) digest_of[path] = digest;
  for (const char* channel : {"LinuxPlayer64", "LinuxStudio64", "LinuxServer64", "WindowsPlayer64", "WindowsStudio64", "WindowsServer64"}) {
    const auto manifest = parse_manifest(read_test_file(base / "deploy" / channel / "manifest.txt"));
    ASSERT_TRUE(manifest.has_value()) << channel;
    for (const ManifestEntry& entry : manifest->entries) {
      // Built from the same base as the paths handed to b3sum, because the full path is the key in
      // digest_of. The folder comes from the version inside the manifest, so this also checks that
      // the manifest leads to the archives it describes.
      const fs::path archive = base / "deploy" / manifest->version / (entry.name + ".zip");
      EXPECT_EQ(entry.hash, digest_of[archive.string()]) << archive;
      EXPECT_EQ(entry.size, fs::file_size(archive)) << archive;
    }
  }

  const auto verified = run_in(base.path(), {"--verify", "--into", "deploy"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "every channel matches its manifest\n");
  EXPECT_EQ(verified.err, "");

  // Packing the same inputs again gives the same bytes.
  const auto again = run_in(base.path(), {"--pack", "--linux", "--version", "version-3", "--binaries", "linux", "--into", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto first = files_below(base / "deploy");
  // Leaves only what the Linux run wrote. The slash in "version-3/" matters: without it the prefix
  // would also match "version-3-linux/" and drop the very archives to be compared.
  std::erase_if(first, [](const auto& file) { return file.first.find("Windows") == 0 || file.first.find("version-3/") == 0; });
  // The manifests are part of the comparison as well as the archives, so nothing in either may
  // depend on the time of packing or on the release folder's name.
  EXPECT_EQ(files_below(base / "again"), first);
}

// The first part shows the difference between a missing asset folder and a missing executable. The
// second runs a table of single defects, and the third tries versions that are refused outright.
TEST(PackMode, FailuresNameTheChannelAndEndWithStatusOne) {
  TempFolder base;
  make_inputs(base.path());
  fs::remove(base / "win/VelkinStudio.exe");
  fs::remove_all(base / "assets/shaders");
  // Without --into and --version the release goes to builds/deploy as version-local, as the
  // expected paths below show.
  const auto run = run_in(base.path(), {"--pack", "--binaries", "win"});
  EXPECT_EQ(run.status, 1);
  // The missing shaders folder only lowers the count from 5 to 4. The missing studio executable is
  // an error that ends the run: WindowsServer64 appears on neither stream, but the player channel
  // packed before it stays.
  EXPECT_EQ(run.out, "builds/deploy/WindowsPlayer64 -> version-local (4 packages)\n");
  EXPECT_EQ(run.err, "could not pack WindowsStudio64: win/VelkinStudio.exe is not there\n");
  const std::string player = read_test_file(base / "builds/deploy/WindowsPlayer64/manifest.txt");
  EXPECT_EQ(player.find("shaders"), std::string::npos);
  EXPECT_FALSE(fs::exists(base / "builds/deploy/version-local/shaders.zip"));
  // The failing channel leaves no folder, so there is no half-made channel for a reader to find.
  EXPECT_FALSE(fs::exists(base / "builds/deploy/WindowsStudio64"));

  struct Case {
    const char* what;
    // A plain function pointer is enough since the lambdas capture nothing; each receives the
    // folder of its own case.
    void (*prepare)(const fs::path& base);
    std::string err;
  };
  // Each case adds one defect to otherwise complete inputs, and LinuxPlayer64, the first channel,
  // already meets it. The FIFO and the link to /dev/zero have to be refused by file type: opening
  // a FIFO can wait for a writer, and the device never reaches an end. On Linux the name with
  // backslashes is a single file in assets/content; it climbs only once they are turned into
  // slashes.
  const std::vector<Case> cases{
      {"link loop", [](const fs::path& b) { fs::create_directory_symlink("..", b / "assets/content/models/up"); },
       "could not pack LinuxPlayer64: assets/content/models/up leads back to a folder that contains it\n"},
      {"dangling link", [](const fs::path& b) { fs::create_symlink("nowhere", b / "assets/content/gone"); },
       "could not pack LinuxPlayer64: No such file or directory (os error 2)\n"},
      {"release folder is a file", [](const fs::path& b) { write_test_file(b / "builds/deploy", "file"); },
       "could not pack LinuxPlayer64: Not a directory (os error 20)\n"},
      // Its name would become "../../../evil.txt", which every install refuses.
      {"backslashes that climb", [](const fs::path& b) { write_test_file(b / "assets/content/..\\..\\..\\evil.txt", "x"); },
       "could not pack LinuxPlayer64: assets/content/..\\..\\..\\evil.txt would be the entry ../../../evil.txt, which "
       "installs refuse\n"},
      {"FIFO", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "assets/content/pipe").c_str(), 0600), 0); },
       "could not pack LinuxPlayer64: assets/content/pipe is not a regular file\n"},
      {"device behind a link", [](const fs::path& b) { fs::create_symlink("/dev/zero", b / "assets/content/zero"); },
       "could not pack LinuxPlayer64: assets/content/zero is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one defect from showing up in the next.
    TempFolder folder;
    make_inputs(folder.path());
    c.prepare(folder.path());
    const auto failed = run_in(folder.path(), {"--pack", "--linux", "--binaries", "linux"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, c.err);
  }

  // Manifests of a version without "version-" would be rejected by every reader: nothing is written.
  for (const char* version : {"1", "version-", "version-a/b"}) {
    // The three fail in different ways: no prefix, nothing after the prefix, and a slash that
    // would split the version into two folder names.
    SCOPED_TRACE(version);
    TempFolder folder;
    make_inputs(folder.path());
    const auto refused = run_in(folder.path(), {"--pack", "--binaries", "win", "--version", version});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, fmt::format("could not pack WindowsPlayer64: the version {} would make manifests that no "
                                       "reader accepts (a version begins with \"version-\")\n",
                                       version));
    // Not even the default release folder's parent exists, so the version is checked before
    // anything is created.
    EXPECT_FALSE(fs::exists(folder / "builds"));
  }
}

// Builds a release by hand with one kind of problem in each place, and expects a full report
// instead of a stop at the first problem. Sound packages stay silent: "ok" in LinuxPlayer64 and
// the whole of WindowsStudio64 give no line.
TEST(VerifyMode, EveryProblemOnItsOwnLineWindowsChannelsFirst) {
  TempFolder base;
  const fs::path release = base / "deploy";
  // A sound package is an archive whose entries installs accept.
  auto writer = ZipWriter::create();
  ASSERT_TRUE(writer && writer->add("a.txt", as_bytes("alpha")));
  // Finishing consumes the writer, hence the move; `writer` is not used afterwards.
  const auto archive = std::move(*writer).finish();
  ASSERT_TRUE(archive);
  const std::string ok_bytes(as_text(archive->view()));
  const std::string ok = package_digest(as_bytes(ok_bytes));
  const std::string size = std::to_string(ok_bytes.size());
  write_test_file(release / "version-2/ok.zip", ok_bytes);
  // One byte too short. The expected output has only a size line for it, with no second line about
  // the hash that cannot match either.
  write_test_file(release / "version-2/short.zip", ok_bytes.substr(1));
  // The file itself is intact and has the right size; its manifest line gives just the first ten
  // digits of the digest. A comparison that accepted a prefix would miss it.
  write_test_file(release / "version-2/prefix.zip", ok_bytes);
  // A line holds the name, the target folder, the size and the digest. The order short, gone,
  // prefix is also the order in which their problems are expected.
  write_test_file(release / "LinuxPlayer64/manifest.txt", "version-2\nok . " + size + " " + ok + "\nshort . " + size +
                                                              " " + ok + "\ngone . 1 -\nprefix . " + size + " " +
                                                              ok.substr(0, 10) + "\n");
  // A dash in place of the digest does not waive the check: the size is right, and the hash is
  // still reported as not matching.
  write_test_file(release / "LinuxServer64/manifest.txt", "version-2\nok . " + size + " -\n");
  write_test_file(release / "WindowsServer64/manifest.txt", "not a version\n");
  // A channel folder that exists without a manifest is a problem. Channels whose folders do not
  // exist are passed over, as the last run of this test shows.
  fs::create_directories(release / "WindowsPlayer64");
  write_test_file(release / "WindowsStudio64/manifest.txt", "version-2\nok . " + size + " " + ok + "\n");
  // A FIFO must not make the check wait for a writer.
  ASSERT_EQ(::mkfifo((release / "version-2/pipe.zip").c_str(), 0600), 0);
  // The expected report treats the FIFO like a file that is not there, so a package has to be a
  // regular file.
  write_test_file(release / "LinuxStudio64/manifest.txt", "version-2\npipe . 8 " + ok + "\n");

  const auto run = run_in(base.path(), {"--verify", "--into", "deploy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Windows channels come before Linux ones, and within a family the order is player, studio,
  // server, whatever order the files were written in above.
  EXPECT_EQ(run.err,
            "WindowsPlayer64 : no manifest\n"
            "WindowsServer64 : the manifest would not read\n"
            "LinuxPlayer64 short: size " + std::to_string(ok_bytes.size() - 1) + ", the manifest says " + size + "\n"
            "LinuxPlayer64 gone: deploy/version-2/gone.zip is not there\n"
            "LinuxPlayer64 prefix: the hash does not match the manifest\n"
            "LinuxStudio64 pipe: deploy/version-2/pipe.zip is not there\n"
            "LinuxServer64 ok: the hash does not match the manifest\n");

  // With no release folder there is no channel to check, and that counts as success.
  const auto empty = run_in(base.path(), {"--verify", "--into", "nothing-here"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "every channel matches its manifest\n");
}

// The program signs with the maintainers' key files as openssl writes them, and what it signs is a plain
// Ed25519 signature that openssl itself verifies over the message spelled out here.
TEST(SignMode, PackedAndResignedReleasesVerifyWithTheirKeys) {
  TempFolder base;
  make_inputs(base.path());
  // The program runs in the temporary folder, so the key files need a path that does not depend on
  // the working folder.
  const fs::path keys = fs::path(VELKIN_TESTS_DIR) / "support/keys";
  const auto packed = run_in(base.path(), {"--pack", "--linux", "--version", "version-3", "--binaries", "linux", "--into",
                                           "deploy", "--signing-key", (keys / "first.pem").string(), "--expires",
                                           "2099-01-01T00:00:00Z"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  std::istringstream lines(packed.out);
  std::string line;
  // A signed pack prints two lines per channel, first the packed version and then the signature
  // file, and the loop reads them in that order.
  for (const char* channel : {"LinuxPlayer64", "LinuxStudio64", "LinuxServer64"}) {
    SCOPED_TRACE(channel);
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with(fmt::format("deploy/{} -> version-3", channel))) << line;
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with(fmt::format("deploy/{}/manifest.sig (key ", channel))) << line;
    EXPECT_TRUE(line.ends_with(", expires 2099-01-01T00:00:00Z)")) << line;

    const std::string signature = read_test_file(base / "deploy" / channel / "manifest.sig");
    const std::string manifest = read_test_file(base / "deploy" / channel / "manifest.txt");
    // "\nsigned " has 8 characters and a time such as 2099-01-01T00:00:00Z has 20. The line feed
    // in the search text ties the match to the start of a line. The time is taken from the
    // signature file because the program chose it while packing.
    const std::string signed_at = signature.substr(signature.find("\nsigned ") + 8, 20);
    // This is the exact message under the signature. It contains the channel name, so the
    // signature of one channel does not fit another, and the manifest's size in bytes followed by
    // the manifest unchanged. A single different byte makes openssl refuse it.
    write_test_file(base / "message", fmt::format("velkin-release-manifest-signature-v1\nchannel {}\nsigned {}\n"
                                                  "expires 2099-01-01T00:00:00Z\nmanifest {}\n{}",
                                                  channel, signed_at, manifest.size(), manifest));
    std::string raw;
    const std::string hex = signature.substr(signature.find("\nsignature ") + 11, 128);
    // Turns 128 hex digits into the 64 raw bytes of an Ed25519 signature, two digits at a time:
    // "7f" becomes the byte 0x7f.
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    write_test_file(base / "signature", raw);
    // With -rawin openssl gets the message itself instead of a digest made beforehand, which is
    // what Ed25519 signs.
    const auto verified = run_peer({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (keys / "first.pub.pem").string(),
                                    "-rawin", "-in", (base / "message").string(), "-sigfile", (base / "signature").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
  const auto verify = [&](const char* key_file) {
    return run_in(base.path(), {"--verify", "--into", "deploy", "--public-key", (keys / key_file).string()});
  };
  EXPECT_EQ(verify("first.pub.pem").out, "every channel matches its manifest\n");

  // Signed again with the second key, without repacking: a program that knows only the first refuses it.
  const auto resigned = run_in(base.path(), {"--sign", "--into", "deploy", "--signing-key", (keys / "second.pem").string()});
  ASSERT_EQ(resigned.status, 0) << resigned.err;
  // Signing alone prints one line per channel; the lines about packed versions are absent as
  // nothing is packed.
  EXPECT_EQ(std::ranges::count(resigned.out, '\n'), 3);
  const auto refused = verify("first.pub.pem");
  EXPECT_EQ(refused.status, 1);
  // "(key " has 5 characters and the id 16. It is read from the first channel's line and expected
  // in all three refusals, since one key signed them all.
  const std::string second_id = resigned.out.substr(resigned.out.find("(key ") + 5, 16);
  EXPECT_EQ(refused.err, fmt::format("LinuxPlayer64 : the manifest is signed by an unknown key {0}\n"
                                     "LinuxStudio64 : the manifest is signed by an unknown key {0}\n"
                                     "LinuxServer64 : the manifest is signed by an unknown key {0}\n",
                                     second_id));
  // The same release passes with this key file, so the refusal above came from the key and not
  // from damage done by signing again.
  EXPECT_EQ(verify("test-build.pub.pem").out, "every channel matches its manifest\n");
}

// Checks that standard output and manifest.txt get the same text, and that running again over the
// folder changes nothing.
TEST(ManifestMode, WritesAndPrintsTheManifestOfAFolder) {
  TempFolder base;
  // Written in reverse alphabetical order, while the expected manifest is in alphabetical order.
  for (const char* name : {"shaders", "platformcontent", "content", "client", "bootstrapper"}) {
    write_test_file(base / "packages" / (std::string(name) + ".zip"), std::string("zip of ") + name);
  }
  // None of these is a package: the second has no name before the suffix, and the third shows that
  // the suffix is case-sensitive.
  for (const char* other : {"notes.txt", ".zip", "archive.ZIP"}) write_test_file(base / "packages" / other, "other");

  const auto run = run_in(base.path(), {"--manifest", "packages", "version-5"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string expected = "version-5\n";
  // The second value is the folder a package unpacks into: the executables go to the top (".") and
  // the asset packages to a folder of their own name.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
           {"bootstrapper", "."}, {"client", "."}, {"content", "content"}, {"platformcontent", "platformcontent"}, {"shaders", "shaders"}}) {
    const std::string data = "zip of " + name;
    expected += name + " " + folder + " " + std::to_string(data.size()) + " " + package_digest(as_bytes(data)) + "\n";
  }
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(read_test_file(base / "packages/manifest.txt"), expected);
  // The written manifest is no package the next time.
  EXPECT_EQ(run_in(base.path(), {"--manifest", "packages", "version-5"}).out, expected);
  // Leaving out the version gives version-local; the 14 characters are its 13 and the line feed.
  EXPECT_EQ(run_in(base.path(), {"--manifest", "packages"}).out.substr(0, 14), "version-local\n");
}

// Every folder below has one defect that stops the mode, and all but one of them must be left
// without a manifest.
TEST(ManifestMode, FailuresEndWithStatusOneAndNoManifest) {
  TempFolder base;
  write_test_file(base / "unreadable/a.zip", "a");
  // A folder with a package's name. The readable a.zip beside it does not save the run: no
  // manifest of only some packages is written.
  fs::create_directories(base / "unreadable/b.zip");
  write_test_file(base / "unwritable/a.zip", "a");
  // A folder takes the place of the output file, so the packages are read without trouble and only
  // the final write fails.
  fs::create_directories(base / "unwritable/manifest.txt");
  write_test_file(base / "spaced/my package.zip", "a");
  write_test_file(base / "fed/line\nfeed.zip", "a");
  fs::create_directories(base / "fifo");
  ASSERT_EQ(::mkfifo((base / "fifo/a.zip").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Leaving out the folder argument gives the same message as naming an absent folder. The line
  // feed in a file name is printed as \x0a, which keeps the report on one line.
  const std::vector<Case> cases{
      {{"--manifest"}, "could not build a manifest: No such file or directory (os error 2)\n"},
      {{"--manifest", "absent"}, "could not build a manifest: No such file or directory (os error 2)\n"},
      {{"--manifest", "unreadable"}, "could not build a manifest: Is a directory (os error 21)\n"},
      {{"--manifest", "unwritable"}, "could not write the manifest: Is a directory (os error 21)\n"},
      {{"--manifest", "spaced"}, "could not build a manifest: spaced/my package.zip is not named as a package (A-Z, a-z, 0-9, - and _)\n"},
      {{"--manifest", "fed"}, "could not build a manifest: fed/line\\x0afeed.zip is not named as a package (A-Z, a-z, 0-9, - and _)\n"},
      {{"--manifest", "fifo"}, "could not build a manifest: fifo/a.zip is not a regular file\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_in(base.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // "unwritable" is left out because its manifest.txt is the folder created above.
  for (const char* folder : {"unreadable", "spaced", "fed", "fifo"}) EXPECT_FALSE(fs::exists(base / folder / "manifest.txt"));
}

}  // namespace
}  // namespace velkin
