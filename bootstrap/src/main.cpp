// VelkinBootstrapper: start-up, argument scan and dispatch to the selected mode.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "launch/launch_driver.hpp"
#include "launch/options.hpp"
#include "launch/repair_mode.hpp"
#include "launch/uninstall.hpp"
#include "tools/folder_manifest.hpp"
#include "tools/pack.hpp"
#include "tools/signing.hpp"
#include "tools/verify.hpp"
#include "update/install_root.hpp"
#include "update/self_replace.hpp"

namespace {

// A program started with a standard stream closed would otherwise hand that descriptor to the next file
// it opens, and lines meant for the terminal would land in that file.
void fill_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return;
  }
}

// An earlier self-replacement leaves the previous executable beside us under its aside name.
void remove_aside_file() {
  if (const auto executable = velkin::running_executable()) {
    // A program that itself bears the aside name must not delete itself.
    if (const auto aside = velkin::aside_path(*executable); aside != *executable) {
      std::error_code ignored;
      velkin::fs::remove(aside, ignored);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered output keeps our lines in order with those of the programs we start.
  fill_closed_standard_streams();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that closes a connection must not kill the download; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);

  remove_aside_file();

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The argument itself is not shown: it may be a launch link that carries a ticket.
    if (!velkin::is_valid_utf8(args[i])) {
      velkin::print(stderr, "argument {} is not valid UTF-8\n", i + 1);
      return 1;
    }
  }

  return std::visit(velkin::Overloaded{
                        [](const velkin::LaunchOptions& options) {
                          // A windowed launch may leave its worker thread running: end the process
                          // without running static destructors under its feet.
                          const int status = velkin::run_launch(options);
                          std::fflush(nullptr);
                          std::_Exit(status);
                          return status;
                        },
                        [](const velkin::HelpMode&) {
                          velkin::print(stdout, "{}", velkin::usage_text);
                          return 0;
                        },
                        [](const velkin::WhereMode&) {
                          velkin::print(stdout, "{}\n", velkin::install_root().native());
                          return 0;
                        },
                        [](const velkin::PackMode& mode) { return velkin::run_pack_mode(mode.values); },
                        [](const velkin::VerifyMode& mode) {
                          return mode.public_keys ? velkin::run_verify_mode(mode.release, *mode.public_keys)
                                                  : velkin::run_verify_mode(mode.release);
                        },
                        [](const velkin::SignMode& mode) { return velkin::run_sign_mode(mode.release, mode.signing); },
                        [](const velkin::ManifestMode& mode) { return velkin::run_manifest_mode(mode.folder, mode.version); },
                        [](const velkin::UninstallMode&) { return velkin::run_uninstall_mode(); },
                        [](const velkin::RepairMode& mode) { return velkin::run_repair_mode(mode); },
                    },
                    velkin::scan_arguments(args));
}
