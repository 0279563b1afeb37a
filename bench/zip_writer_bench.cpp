// Compares the package writer (libdeflate level 6, our own container) with libzip 1.7.3 (zlib level 6)
// on the files of one folder, both building the archive in memory from files already read.
// Usage: zip_writer_bench FOLDER

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "tools/zip_writer.hpp"

namespace {

// One file held in memory: its path below the folder, which becomes the entry name, and its
// contents. Both writers get the same list, so neither timing includes disk reads.
struct SourceFile {
  std::string name;
  velkin::Bytes data;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the archive's size, or 0 when closing fails. Adding a file only registers it: libzip
// compresses in zip_close, so the file data, which it borrows rather than copies, has to stay
// alive until then.
std::size_t with_libzip(const std::vector<SourceFile>& files) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // An extra reference: zip_close gives up the one the archive holds, and the size is read from
  // the buffer after that.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const SourceFile& file : files) {
    zip_source_t* source = zip_source_buffer(archive, file.data.data(), file.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 6);
    // Time 0 and date 0x21 (month 1 from bit 5 up, day 1 in the low five bits) mean midnight on
    // 1980-01-01, where DOS dates begin.
    zip_file_set_dostime(archive, index, 0, 0x21, 0);
    // The Unix mode goes in the upper 16 bits: a regular file with 0644.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  if (zip_close(archive) != 0) return 0;
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = static_cast<std::size_t>(zip_source_tell(buffer));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return size;
}

// Returns 0 when adding or finishing fails. `finish` is called on an rvalue, so the writer is
// spent afterwards.
std::size_t with_zip_writer(const std::vector<SourceFile>& files) {
  auto writer = velkin::ZipWriter::create();
  for (const SourceFile& file : files) {
    if (!writer->add(file.name, file.data)) return 0;
  }
  auto archive = std::move(*writer).finish();
  return archive ? archive->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: zip_writer_bench FOLDER\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::vector<SourceFile> files;
  std::size_t total = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    auto data = velkin::read_file(item.path());
    // An unreadable file is left out of both the list and the total, so the rates still match what
    // was packed.
    if (!data) continue;
    total += data->size();
    files.push_back({std::filesystem::relative(item.path(), root).string(), std::move(*data)});
  }
  const double mib = static_cast<double>(total) / (1 << 20);
  fmt::print("{} files, {:.1f} MiB\n", files.size(), mib);

  auto start = std::chrono::steady_clock::now();
  const std::size_t ours = with_zip_writer(files);
  const double ours_seconds = seconds_since(start);
  fmt::print("ZipWriter (libdeflate 6): {:.2f} s, {:.1f} MiB/s, archive {:.1f} MiB\n", ours_seconds, mib / ours_seconds,
             static_cast<double>(ours) / (1 << 20));

  start = std::chrono::steady_clock::now();
  const std::size_t theirs = with_libzip(files);
  const double theirs_seconds = seconds_since(start);
  fmt::print("libzip (zlib 6):          {:.2f} s, {:.1f} MiB/s, archive {:.1f} MiB\n", theirs_seconds, mib / theirs_seconds,
             static_cast<double>(theirs) / (1 << 20));
  // Above 1 means ZipWriter was faster: 3.0 s against 1.5 s prints 2.00.
  fmt::print("libzip / ZipWriter time:  {:.2f}\n", theirs_seconds / ours_seconds);
  return 0;
}
