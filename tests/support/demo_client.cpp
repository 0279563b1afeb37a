/*
 * Puts a copy of the demo client where a test wants a client to be, then polls for the record that
 * the started copy leaves and splits it into fields. The working folder comes first in the record
 * and the arguments follow.
 */
#include "support/demo_client.hpp"

#include <thread>

#include "support/temp_folder.hpp"

namespace velkin::testing {

std::filesystem::path demo_client_path() {
#ifdef VELKIN_DEMO_CLIENT_PATH
  return VELKIN_DEMO_CLIENT_PATH;
#else
  return "velkin_demo_client";
#endif
}

std::filesystem::path install_demo_client(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(demo_client_path(), target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  return target;
}

std::optional<DemoClientRecord> wait_for_demo_record(const std::filesystem::path& record,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code error;
  while (!std::filesystem::exists(record, error)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string text = read_test_file(record);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    // Each field ends with a NUL, the last one too, so an unterminated tail means no usable
    // record. For example "/tmp\0a\0\0" gives the folder "/tmp" and the arguments "a" and "".
    if (end == std::string::npos) return std::nullopt;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (fields.empty()) return std::nullopt;
  DemoClientRecord result{fields.front(), {}};
  result.arguments.assign(fields.begin() + 1, fields.end());
  return result;
}

}  // namespace velkin::testing
