#pragma once
// File systems mounted by a test (as root): a small tmpfs that fills up, a folder bound read-only onto
// itself. Unmounted when the object goes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velkin::testing {

class TestMount {
 public:
  // A tmpfs of `bytes` on the folder (created when missing); the error when mounting is not allowed.
  static std::expected<std::unique_ptr<TestMount>, std::string> tmpfs(const std::filesystem::path& folder,
                                                                      std::uint64_t bytes);
  // The folder bound onto itself, read-only: even root cannot write below it then.
  static std::expected<std::unique_ptr<TestMount>, std::string> read_only(const std::filesystem::path& folder);

  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  // A tmpfs's new size; false when the system refuses it.
  bool resize(std::uint64_t bytes) const;
  // Bytes in use on the mounted file system.
  std::uint64_t used() const;
  // A tmpfs's new number of inodes (each file, folder and hard link takes one); false when refused.
  bool resize_inodes(std::uint64_t inodes) const;
  // Inodes in use on the mounted file system.
  std::uint64_t used_inodes() const;

 private:
  explicit TestMount(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace velkin::testing
