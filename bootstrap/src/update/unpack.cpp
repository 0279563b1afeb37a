#include "update/unpack.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/byte_buffer.hpp"
#include "base/confined_folder.hpp"
#include "base/files.hpp"
#include "release/entry_name.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using EntryReader = std::unique_ptr<zip_file_t, EntryCloser>;

// Deflate cannot expand data by more than about 1032 to 1 (a 258-byte match in two bits or so), so
// no honest entry inflates to more than this many times its compressed size.
constexpr std::uint64_t deflate_max_ratio = 1032;

struct Entry {
  std::string name;
  std::uint64_t declared_size = 0;
  std::uint64_t compressed_size = 0;
  std::optional<std::uint32_t> mode;
};

std::string reader_text(zip_error_t* error) { return zip_error_strerror(error); }

std::expected<Archive, UpdateError> open_archive(ByteView package) {
  // An empty buffer is no archive; libzip would open it as a new, empty one.
  if (package.empty()) return std::unexpected(UpdateError::unpack("the archive: Not a zip archive"));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    auto failure = UpdateError::unpack(fmt::format("the archive: {}", reader_text(&error)));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// The mode an entry records: Unix modes as they are, MS-DOS attributes mapped to a folder or file mode.
std::optional<std::uint32_t> entry_mode(std::uint8_t system, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
    if ((attributes & 0x01) != 0) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

std::expected<Entry, UpdateError> read_entry_header(zip_t* archive, zip_uint64_t index) {
  zip_stat_t info;
  zip_stat_init(&info);
  // A name without the UTF-8 flag is code page 437, as the format says, even when its bytes happen to
  // read as UTF-8; libzip converts it.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &info) != 0 || (info.valid & ZIP_STAT_NAME) == 0) {
    return std::unexpected(
        UpdateError::unpack(fmt::format("entry {}: {}", index, reader_text(zip_get_error(archive)))));
  }
  Entry entry;
  entry.name = info.name;
  entry.declared_size = (info.valid & ZIP_STAT_SIZE) != 0 ? info.size : 0;
  entry.compressed_size = (info.valid & ZIP_STAT_COMP_SIZE) != 0 ? info.comp_size : 0;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
    entry.mode = entry_mode(system, attributes);
  }
  return entry;
}

// How much to set aside before inflating: the declared size, unless the archive cannot justify it. Larger
// entries grow from there as their bytes arrive, so a size that lies costs no memory it does not fill.
std::size_t advance_size(const Entry& entry, std::uint64_t archive_size) {
  constexpr std::uint64_t advance_limit = std::uint64_t{64} << 20;
  const std::uint64_t compressed = std::min(entry.compressed_size, archive_size);
  return static_cast<std::size_t>(std::min({entry.declared_size, compressed * deflate_max_ratio, advance_limit}));
}

UpdateError read_failure(zip_file_t* reader, const Entry& entry) {
  return UpdateError::io(fmt::format("{}: {}", entry.name, reader_text(zip_file_get_error(reader))));
}

UpdateError out_of_memory() { return UpdateError::io(std::make_error_code(std::errc::not_enough_memory)); }

// Reads the entry to its end, but never more than one byte past its declared size: that byte is enough
// to show the size lies, and an entry of a few bytes cannot inflate into gigabytes before we notice.
std::expected<ByteBuffer, UpdateError> read_entry_data(zip_t* archive, zip_uint64_t index, const Entry& entry,
                                                       std::uint64_t archive_size) {
  EntryReader reader(zip_fopen_index(archive, index, 0));
  if (!reader) {
    return std::unexpected(UpdateError::unpack(fmt::format("{}: {}", entry.name, reader_text(zip_get_error(archive)))));
  }
  ByteBuffer data;
  const std::size_t advance = advance_size(entry, archive_size);
  if (advance > 0 && data.reserve_tail(advance) == nullptr) return std::unexpected(out_of_memory());
  for (;;) {
    if (data.size() == entry.declared_size) {
      // An honest entry ends here; probing with a byte of our own keeps its buffer from growing.
      std::uint8_t probe = 0;
      const zip_int64_t n = zip_fread(reader.get(), &probe, 1);
      if (n < 0) return std::unexpected(read_failure(reader.get(), entry));
      if (n == 0) return data;
      return std::unexpected(UpdateError::io(
          fmt::format("{}: the entry holds more than the {} bytes it declares", entry.name, entry.declared_size)));
    }
    const std::uint64_t missing = entry.declared_size - data.size();
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(missing, std::max<std::size_t>(data.size(), 65536)));
    std::uint8_t* tail = data.reserve_tail(chunk);
    if (tail == nullptr) return std::unexpected(out_of_memory());
    const zip_int64_t n = zip_fread(reader.get(), tail, chunk);
    if (n < 0) return std::unexpected(read_failure(reader.get(), entry));
    if (n == 0) break;
    data.commit(static_cast<std::size_t>(n));
  }
  return std::unexpected(UpdateError::io(
      fmt::format("{}: the entry holds {} bytes but declares {}", entry.name, data.size(), entry.declared_size)));
}

// Only modes with an execute bit are applied; the rest keep the default bits of a new file. Either way the
// umask applies, as to every file we make: an archive cannot make a file that others may change.
mode_t creation_mode(const Entry& entry) {
  if (!entry.mode || (*entry.mode & 0111) == 0) return 0666;
  return static_cast<mode_t>(*entry.mode & 0777);
}

}  // namespace

std::expected<std::uint64_t, UpdateError> unpack_package(ByteView package, const fs::path& destination) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(UpdateError::io(folder.error()));

  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  std::uint64_t files = 0;
  for (zip_uint64_t index = 0; static_cast<zip_int64_t>(index) < count; ++index) {
    auto entry = read_entry_header(archive->get(), index);
    if (!entry) return std::unexpected(entry.error());
    const auto components = entry_components(entry->name);
    if (!components || !stays_inside(entry->name)) {
      return std::unexpected(UpdateError::escape(entry->name));
    }
    if (is_folder_entry(entry->name)) {
      if (auto made = folder->make_folders(*components); !made) {
        return std::unexpected(UpdateError::io(made.error()));
      }
      continue;
    }
    // A file entry without a single name component would be the destination itself, a folder.
    if (components->empty()) return std::unexpected(UpdateError::io(std::make_error_code(std::errc::is_a_directory)));
    auto data = read_entry_data(archive->get(), index, *entry, package.size());
    if (!data) return std::unexpected(data.error());
    if (auto written = folder->write_file(*components, *data, creation_mode(*entry)); !written) {
      return std::unexpected(UpdateError::io(written.error()));
    }
    ++files;
  }
  return files;
}

}  // namespace velkin
