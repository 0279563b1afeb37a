#pragma once

#include <filesystem>
#include <string_view>

namespace velkin::testing {

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent folders; aborts the test on failure.
void write_test_file(const std::filesystem::path& path, std::string_view contents);
std::string read_test_file(const std::filesystem::path& path);

}  // namespace velkin::testing
