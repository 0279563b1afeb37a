#pragma once
// The stand-in client (tests/demo_client): installing it under a client's name and reading what it
// recorded about its start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testing {

// The variable that tells the demo client where to write its record.
inline constexpr const char* demo_record_variable = "VELKIN_DEMO_CLIENT_RECORD";

struct DemoClientRecord {
  std::string working_folder;
  std::vector<std::string> arguments;
};

// The built demo client.
std::filesystem::path demo_client_path();

// Copies the demo client to folder/name (creating the folder), executable; returns the new path.
std::filesystem::path install_demo_client(const std::filesystem::path& folder, std::string_view name);

// Waits until the demo client has written its record (it is renamed into place whole) and reads it;
// nullopt when nothing came within the time limit.
std::optional<DemoClientRecord> wait_for_demo_record(const std::filesystem::path& record,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace velkin::testing
