#pragma once
// Running programs from tests: capture of both streams and the exit status, with a time limit.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkin::testing {

struct ProcessOptions {
  std::filesystem::path working_folder;                      // empty: the test's own
  std::map<std::string, std::optional<std::string>> environment;  // value nullopt: unset the variable
  bool clear_environment = false;                            // start from an empty environment
  std::string input;                                         // written to standard input
  std::chrono::seconds time_limit{120};
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] (searched in PATH when it has no slash) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The bootstrapper under test: the one this build made, or the one VELKIN_PROGRAM_UNDER_TEST names (the test
// command runs the end-to-end tests a second time against the release build's executable that way, without
// compiling them again).
std::filesystem::path bootstrapper_path();

// The same program linked with the test release keys; VELKIN_TEST_KEYS_PROGRAM_UNDER_TEST overrides it.
std::filesystem::path test_keys_bootstrapper_path();

// True when the program can be found in PATH.
bool have_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace velkin::testing
