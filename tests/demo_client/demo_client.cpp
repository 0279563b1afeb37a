// A stand-in for the game client, started under a client's executable name by the tests and the demo.
// It says where it runs and what it was given, with the launch ticket and the studio code masked.
// When VELKIN_DEMO_CLIENT_RECORD names a file, it also writes its working folder and exact arguments
// there, each followed by a NUL byte (no argument can contain one), through a rename so that a reader
// never sees half a record. When VELKIN_DEMO_CLIENT_TREE names a file, it writes there what its working
// folder held when it started: every regular file's relative path, size and FNV-1a hash, one per line,
// so that a test can tell whether the client was started from a complete installation.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view mask = "********";

bool is_secret_option(std::string_view argument) {
  return argument == "--authenticationTicket" || argument == "--studioAuthCode";
}

std::string working_folder() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.c_str();
}

bool write_record(const char* path, const std::string& folder, int argc, char** argv) {
  std::string record = folder;
  record += '\0';
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  const std::string part = std::string(path) + ".part";
  std::FILE* file = std::fopen(part.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  return std::fclose(file) == 0 && written && std::rename(part.c_str(), path) == 0;
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

bool write_tree(const char* path, const std::string& folder) {
  namespace fs = std::filesystem;
  std::string listing;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    char line[64];
    std::snprintf(line, sizeof line, "\t%zu\t%016llx\n", bytes.size(), static_cast<unsigned long long>(fnv1a(bytes)));
    listing += fs::relative(it->path(), folder).string() + line;
  }
  if (error) return false;
  const std::string part = std::string(path) + ".part";
  std::FILE* file = std::fopen(part.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(listing.data(), 1, listing.size(), file) == listing.size();
  return std::fclose(file) == 0 && written && std::rename(part.c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = working_folder();
  std::printf("demo client started in %s\n", folder.c_str());
  for (int i = 1; i < argc; ++i) {
    const bool masked = i > 1 && is_secret_option(argv[i - 1]);
    std::printf("  %s\n", masked ? mask.data() : argv[i]);
  }
  std::fflush(stdout);
  // The tree first: a test that sees the record may read the tree at once.
  if (const char* tree = std::getenv("VELKIN_DEMO_CLIENT_TREE"); tree != nullptr && *tree != '\0') {
    if (!write_tree(tree, folder)) {
      std::fprintf(stderr, "demo client: could not write %s: %s\n", tree, std::strerror(errno));
      return 1;
    }
  }
  if (const char* record = std::getenv("VELKIN_DEMO_CLIENT_RECORD"); record != nullptr && *record != '\0') {
    if (!write_record(record, folder, argc, argv)) {
      std::fprintf(stderr, "demo client: could not write %s: %s\n", record, std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
