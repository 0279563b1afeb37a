// A stand-in for the game client, started under a client's executable name by the tests and the demo.
// It says where it runs and what it was given, with the launch ticket and the studio code masked.
// When VELKIN_DEMO_CLIENT_RECORD names a file, it also writes its working folder and exact arguments
// there, each followed by a NUL byte (no argument can contain one), through a rename so that a reader
// never sees half a record.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = working_folder();
  std::printf("demo client started in %s\n", folder.c_str());
  for (int i = 1; i < argc; ++i) {
    const bool masked = i > 1 && is_secret_option(argv[i - 1]);
    std::printf("  %s\n", masked ? mask.data() : argv[i]);
  }
  std::fflush(stdout);
  if (const char* record = std::getenv("VELKIN_DEMO_CLIENT_RECORD"); record != nullptr && *record != '\0') {
    if (!write_record(record, folder, argc, argv)) {
      std::fprintf(stderr, "demo client: could not write %s: %s\n", record, std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
