/*
 * Rebuilds a new package archive from an older installed version and the ranges fetched for it,
 * checks the result against the digest without writing the archive out, and then places the files.
 * The steps run in this order: find_installed_package, start_differential, rebuild_package,
 * place_package. The plan names one source for each entry of the new directory, either the partial
 * download or an entry of the installed package. rebuild_package hashes both kinds in archive
 * order and notes the identity of each installed file it used, and place_package refuses a file
 * whose identity has changed since.
 */
#include "update/differential.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/byte_buffer.hpp"
#include "base/confined_folder.hpp"
#include "base/text.hpp"
#include "base/files.hpp"
#include "release/entry_name.hpp"
#include "release/install_layout.hpp"
#include "release/manifest.hpp"
#include "update/unpack.hpp"

namespace velkin {
namespace {

namespace fs = std::filesystem;

// Entries being compressed again may hold this much of their files at once, besides the one needed next.
constexpr std::uint64_t compressing_bound = std::uint64_t{64} << 20;
// Ranges are read and hashed in pieces of at most 1 MiB, so one of 2.5 MiB takes three reads of 1,
// 1 and 0.5 MiB and the buffer stays small.
constexpr std::size_t hash_piece = std::size_t{1} << 20;

std::string shown(std::string_view name) { return printable(name); }

// Device, inode, size and modification time together tell whether a name still leads to the same
// unchanged file. The time is one number of nanoseconds: 2 s and 5 ns become 2,000,000,005.
ReadFile identity_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Puts the package folder's components in front of the entry's, so [content, fonts] and [a.ttf]
// open as [content, fonts, a.ttf] below the version folder. Callers examine and read the returned
// descriptor rather than going by the path again.
std::expected<UniqueFd, std::string> open_installed(const InstalledPackage& installed, std::string_view name) {
  auto components = entry_components(name);  // the kept directory passed the installer's rules
  if (!components) return std::unexpected(fmt::format("{} is no name to read", shown(name)));
  // The package's folder is entered without following a link, like every folder below it.
  const auto folder = entry_components(installed.folder);
  if (!folder) return std::unexpected(fmt::format("{} is no folder to read", shown(installed.folder)));
  components->insert(components->begin(), folder->begin(), folder->end());
  auto file = open_file_below(installed.version_folder, *components);
  if (!file) return std::unexpected(fmt::format("{}: {}", shown(name), file.error().message()));
  return std::move(*file);
}

// One entry compressed again from its installed file, as the packer compressed it.
struct Reproduced {
  ByteBuffer data;
  ReadFile read;
};

// Reads the installed file whole, compares its size and CRC-32 with the new entry, and compresses
// it. `contents` belongs to the calling thread and is used again from entry to entry. An equal
// compressed size is only an early test; whether the bytes are the packer's own is settled by the
// digest in rebuild_package.
std::expected<Reproduced, std::string> reproduce(const ZipEntryRecord& entry, const InstalledPackage& installed,
                                                 std::size_t source, const EntryCompressor& compressor,
                                                 ByteBuffer& contents) {
  const std::string_view name = installed.directory.entries[source].name;
  auto file = open_installed(installed, name);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != entry.size) {
    return std::unexpected(fmt::format("{} is not the size it was installed with", shown(name)));
  }
  contents.clear();
  std::uint8_t* into = contents.reserve_tail(entry.size + 1);
  if (into == nullptr) return std::unexpected(std::string("out of memory"));
  std::size_t filled = 0;
  while (filled <= entry.size) {  // one byte more than expected shows a file that grew
    const ssize_t n = ::pread(file->get(), into + filled, entry.size + 1 - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", shown(name), std::strerror(errno)));
    // The file may have shrunk since fstat; the count is then too small and fails the check below.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != entry.size || libdeflate_crc32(0, into, filled) != entry.crc32) {
    return std::unexpected(fmt::format("{} changed since it was installed", shown(name)));
  }
  // The identity dates from before the read, so a write made during it shows as a difference when
  // place_package compares.
  Reproduced reproduced{ByteBuffer(), identity_of(info)};
  const std::size_t bound = compressor.bound(filled);
  std::uint8_t* out = reproduced.data.reserve_tail(bound);
  if (out == nullptr) return std::unexpected(std::string("out of memory"));
  const std::size_t size = compressor.compress(ByteView(into, filled), out, bound);
  if (size != entry.compressed_size) {
    // The packer used another compressor than ours, or the same one at another version.
    return std::unexpected(fmt::format("{} compresses to other bytes here than in the package", shown(name)));
  }
  reproduced.data.commit(size);
  return reproduced;
}

// Compresses the entries taken from the older version on threads of their own, a bounded stretch ahead of
// the hashing, which takes them in archive order.
class Recompression {
 public:
  // Lists the jobs in archive order and starts no more threads than there are jobs. The plan is
  // read only here, but the directory and the installed package are kept by reference and must
  // outlive this object.
  Recompression(const PackedDirectory& fresh, const DifferentialPlan& plan, const InstalledPackage& installed,
                const RebuildSettings& settings)
      : fresh_(fresh), installed_(installed) {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
      if (const auto* source = std::get_if<FromInstalled>(&plan.sources[i])) jobs_.push_back({i, source->entry});
    }
    // Each job has its own slot, so results may be finished in any order. The size is set before
    // the first thread starts, because the workers index into the vector.
    results_.resize(jobs_.size());
    // hardware_concurrency may return 0 when the number is unknown, and without a worker `next`
    // would wait forever.
    const unsigned count = settings.threads != 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min<std::size_t>(count, jobs_.size()); ++i) {
      threads_.emplace_back([this, level = settings.compression_level] { work(level); });
    }
  }
  // Also runs when rebuild_package returns early. Each worker finishes the entry it is on and
  // starts no other, and all are joined before the members they use are destroyed.
  ~Recompression() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
    }
    for (auto& thread : threads_) thread.join();
  }
  Recompression(const Recompression&) = delete;
  Recompression& operator=(const Recompression&) = delete;

  // The next entry in archive order, once it is compressed.
  std::expected<Reproduced, std::string> next() {
    // May be called once for each job and no more, since results_[taken_] would lie past the end
    // after the last one.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[taken_].has_value(); });
    auto result = std::move(*results_[taken_]);
    results_[taken_].reset();
    // Gives the entry's share of the bound back, counted by uncompressed size just as `work` added
    // it. Together with the step of taken_ this may let a waiting worker start.
    held_ -= fresh_.entries[jobs_[taken_].entry].size;
    ++taken_;
    changed_.notify_all();
    return result;
  }

 private:
  struct Job {
    std::size_t entry;   // in the new directory
    std::size_t source;  // in the installed one
  };

  // Each thread claims a job under the lock, compresses without it and stores the result under it
  // again. A failure is stored like any other result, even when the compressor could not be
  // created, so `next` always finds something to wake up to.
  void work(int level) {
    auto compressor = EntryCompressor::create(level);
    ByteBuffer contents;
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        // The end of the jobs is tested before may_start, which reads jobs_[next_] and would go
        // past the end otherwise.
        changed_.wait(lock, [&] { return ending_ || next_ == jobs_.size() || may_start(); });
        if (ending_ || next_ == jobs_.size()) return;
        index = next_++;
        held_ += fresh_.entries[jobs_[index].entry].size;
      }
      // Read without the lock, as jobs_ no longer changes once the threads have started.
      const Job& job = jobs_[index];
      auto result = compressor ? reproduce(fresh_.entries[job.entry], installed_, job.source, *compressor, contents)
                               : std::unexpected(std::string("could not start the compressor"));
      const std::lock_guard lock(mutex_);
      results_[index] = std::move(result);
      changed_.notify_all();
    }
  }

  // With the lock held: the next job fits within the bound, or is the one the hashing waits for.
  bool may_start() const {
    // With 60 MiB held, an entry of 3 MiB may start and one of 10 MiB waits. An entry of 200 MiB
    // never fits the bound, so it starts when every job before it has been taken; without that
    // case the hashing would wait for it forever.
    return next_ == taken_ || held_ + fresh_.entries[jobs_[next_].entry].size <= compressing_bound;
  }

  const PackedDirectory& fresh_;
  const InstalledPackage& installed_;
  std::vector<Job> jobs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The optional is empty until the job is done and again after it is taken; the expected inside
  // tells success from failure.
  std::vector<std::optional<std::expected<Reproduced, std::string>>> results_;
  std::size_t next_ = 0;   // the next job to start
  std::size_t taken_ = 0;  // jobs handed to the hashing
  // Uncompressed sizes of the jobs that were started and not yet taken.
  std::uint64_t held_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// A kept directory is tiny next to its package; anything near this is no directory of ours.
constexpr std::uint64_t kept_directory_limit = std::uint64_t{64} << 20;

// Adds the time spent waiting for the range to arrive to `waited`.
std::expected<void, std::string> hash_held(const PartialDownload& partial, ByteRange range, PackageHasher& hasher,
                                           Bytes& piece, const std::function<bool()>& abandon,
                                           std::chrono::steady_clock::duration& waited) {
  const auto began = std::chrono::steady_clock::now();
  const bool arrived = partial.wait_for(range, abandon);
  // Counted apart so that the caller's weigher can tell waiting for the link from time spent
  // rebuilding.
  waited += std::chrono::steady_clock::now() - began;
  if (!arrived) return std::unexpected(std::string("the fetch ended early"));
  for (std::uint64_t at = range.begin; at < range.end;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(hash_piece, range.end - at));
    piece.resize(size);
    if (auto read = partial.read(at, piece); !read) return std::unexpected(read.error().message());
    hasher.update(piece.data(), size);
    at += size;
  }
  return {};
}

}  // namespace

// Every failure gives nullopt, which only makes this version unusable as a source. The archive
// size stored in the directory must equal the one the manifest lists, so a directory kept for an
// archive of another size is not used.
std::optional<KeptDirectory> read_kept_package_directory(const fs::path& version_folder, std::string_view package,
                                                        std::uint64_t archive_size) {
  const std::string name = package_directory_path(version_folder, package).filename().native();
  const auto names = std::array{std::string_view(name)};
  auto file = open_file_below(version_folder, names);
  if (!file) return std::nullopt;
  struct stat info {};
  // The size is checked before it decides how much memory is allocated.
  if (::fstat(file->get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kept_directory_limit) return std::nullopt;
  Bytes kept(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < kept.size()) {
    const ssize_t n = ::pread(file->get(), kept.data() + filled, kept.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    // An end before st_size bytes means that the file shrank, and a part of a directory is not
    // parsed.
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  auto directory = read_kept_directory(kept);
  if (!directory || directory->archive_size != archive_size) return std::nullopt;
  return KeptDirectory{std::move(kept), std::move(*directory)};
}

// Takes the first other version folder that passes every test: a marker for this package, a
// completed manifest that agrees with it, and a kept directory that can be read. A folder that
// fails one is passed over and the search goes on.
std::optional<InstalledPackage> find_installed_package(const fs::path& root, std::string_view version,
                                                       const ManifestEntry& entry) {
  for (const fs::path& candidate : version_folder_entries(root)) {
    const std::string name = candidate.filename().native();
    if (!is_version_folder_name(name) || name == version) continue;
    const auto marker = read_text_file(package_marker_path(candidate, entry.name));
    if (!marker) continue;
    const std::string_view unpacked = trim_white_space(*marker);
    // The package this version unpacked under that name, as a completed channel of it lists it.
    for (const Manifest& manifest : completed_channel_manifests(candidate)) {
      const auto listed = std::ranges::find_if(manifest.entries, [&](const ManifestEntry& listed) {
        // The hash compared is the one in the marker, which the older version unpacked. The new
        // entry's own hash plays no part, since the two packages are expected to differ.
        return listed.name == entry.name && listed.folder == entry.folder && listed.hash == unpacked;
      });
      if (listed == manifest.entries.end()) continue;
      if (auto kept = read_kept_package_directory(candidate, entry.name, listed->size)) {
        return InstalledPackage{candidate, entry.folder, std::move(kept->directory)};
      }
    }
  }
  return std::nullopt;
}

// Reads the end of the archive and, when the directory turns out to start earlier, reads once more
// from there. With 1000 bytes and a guess of 100 it reads from 900; told that the directory starts
// at 850, it asks only for the bytes from 850 to 900 that are not held yet.
std::expected<FetchedDirectory, std::string> fetch_archive_directory(std::uint64_t archive_size, std::uint64_t tail_guess,
                                                                    PartialDownload& partial,
                                                                    const ArchiveRangeFetch& fetch) {
  if (partial.size() != archive_size) return std::unexpected(std::string("the partial is for another size"));
  // A guess larger than the archive is cut to its size, so the tail starts at 0 and the
  // subtraction cannot wrap.
  std::uint64_t tail_from = archive_size - std::min(archive_size, tail_guess);
  // The second read starts where the first one pointed. An archive that then points elsewhere
  // again contradicts itself, and the limit keeps it from asking for ever more reads.
  for (int reads = 0; reads < 2; ++reads) {
    const ByteRange tail{tail_from, archive_size};
    const auto missing = missing_ranges(partial.held(), tail);
    if (!missing.empty()) {
      if (auto fetched = fetch(missing); !fetched) return std::unexpected(fetched.error());
    }
    Bytes bytes(static_cast<std::size_t>(tail.size()));
    if (auto read = partial.read(tail.begin, bytes); !read) return std::unexpected(read.error().message());
    auto directory = read_packed_directory(bytes, archive_size);
    if (!directory) return std::unexpected(directory.error());
    if (const auto* reach = std::get_if<DirectoryStartsAt>(&*directory)) {
      tail_from = reach->offset;
      continue;
    }
    return FetchedDirectory{std::get<PackedDirectory>(std::move(*directory)), tail_from};
  }
  return std::unexpected(std::string("the directory is not where its end record says"));
}

std::expected<DifferentialStart, std::string> start_differential(const InstalledPackage& installed,
                                                                 std::uint64_t archive_size, PartialDownload& partial,
                                                                 const ArchiveRangeFetch& fetch, std::uint64_t at_least) {
  // The new directory is most likely about as large as the older one; a little more covers a few new
  // entries without a second request.
  const std::uint64_t guess =
      std::max(at_least, installed.directory.tail_size() + installed.directory.tail_size() / 4 + 16 * 1024);
  // For an older tail of 80 KiB the guess is 80 + 20 + 16 = 116 KiB, unless at_least is larger.
  auto fetched = fetch_archive_directory(archive_size, guess, partial, fetch);
  if (!fetched) return std::unexpected(fetched.error());
  DifferentialStart start{std::move(fetched->directory), {}, fetched->tail_from};
  start.plan = plan_differential(start.fresh, start.tail_from, installed.directory);
  return start;
}

// Feeds the hasher the archive from front to back, entry by entry and then the directory, and
// writes nothing to disk. Only the entries and the directory are hashed, so an archive with other
// bytes between them fails at the digest. The result holds an identity for each entry taken from
// the installed version and an empty place for each one from the server.
std::expected<RebuiltPackage, std::string> rebuild_package(
    const PackedDirectory& fresh, const DifferentialPlan& plan, const InstalledPackage& installed,
    const PartialDownload& partial, std::string_view digest, const RebuildSettings& settings,
    const std::function<bool()>& abandon, const RebuildWeigher& worth_going_on) {
  if (digest.size() != 64) return std::unexpected(std::string("the manifest names no whole digest"));
  // The sources are indexed by entry below, so the counts must agree; this is settled before any
  // thread starts.
  if (plan.sources.size() != fresh.entries.size() || partial.size() != fresh.archive_size) {
    return std::unexpected(std::string("the plan is not for this archive"));
  }
  RebuiltPackage rebuilt;
  rebuilt.read.resize(fresh.entries.size());
  Recompression recompression(fresh, plan, installed, settings);
  PackageHasher hasher;
  Bytes piece;
  Bytes header;
  std::uint64_t done = 0;  // uncompressed bytes compressed again
  std::chrono::steady_clock::duration waited{};
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const ZipEntryRecord& entry = fresh.entries[i];
    if (std::holds_alternative<FromServer>(plan.sources[i])) {
      if (auto hashed = hash_held(partial, {entry.offset, entry.offset + entry.span()}, hasher, piece, abandon, waited); !hashed) {
        return std::unexpected(hashed.error());
      }
      continue;
    }
    // The jobs were listed from the same plan in the same order, so this result belongs to entry
    // i.
    auto reproduced = recompression.next();
    if (!reproduced) return std::unexpected(reproduced.error());
    // The compressed data comes without its local header, which is made again from the directory
    // record and has to match the packer's byte for byte.
    header.clear();
    append_local_header(header, entry);
    hasher.update(header.data(), header.size());
    hasher.update(reproduced->data.data(), reproduced->data.size());
    rebuilt.read[i] = reproduced->read;
    done += entry.size;
    // Asked after each entry compressed again, so a fast link can end the rebuild midway;
    // returning here also stops the workers.
    if (!worth_going_on(done, waited)) return std::unexpected(std::string("the link brings it sooner than it can be rebuilt"));
  }
  if (auto hashed = hash_held(partial, {fresh.directory_offset, fresh.archive_size}, hasher, piece, abandon, waited); !hashed) {
    return std::unexpected(hashed.error());
  }
  // The size and CRC-32 tests before this cannot show that the compressed bytes are equal; this
  // comparison does, for the archive as a whole.
  if (hasher.finish() != digest) return std::unexpected(std::string("the rebuilt archive does not match its digest"));
  return rebuilt;
}

// Expects a `rebuilt` that came from rebuild_package with the same plan, so the digest has matched
// already. Fetched entries are unpacked first and the installed files are placed after them. A
// failure midway may leave files in the destination, and nothing here takes them away.
std::expected<void, std::string> place_package(const PackedDirectory& fresh, const DifferentialPlan& plan,
                                               const RebuiltPackage& rebuilt, const InstalledPackage& installed,
                                               const PartialDownload& partial, const fs::path& destination) {
  // The partial may have holes where entries come from the installed version, so unpack_package is
  // told which entries it may read.
  std::vector<bool> fetched(fresh.entries.size());
  for (std::size_t i = 0; i < fetched.size(); ++i) fetched[i] = std::holds_alternative<FromServer>(plan.sources[i]);
  // When nothing came from the server there is no entry to unpack, and the partial is not mapped
  // at all.
  if (std::ranges::find(fetched, true) != fetched.end()) {
    auto mapped = partial.map();
    if (!mapped) return std::unexpected(mapped.error().message());
    if (auto unpacked = unpack_package(mapped->view(), destination, {}, fetched); !unpacked) {
      return std::unexpected(unpacked.error().display());
    }
  }
  auto folder = ConfinedFolder::open(destination);
  if (!folder) return std::unexpected(folder.error().message());
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const auto* source = std::get_if<FromInstalled>(&plan.sources[i]);
    if (source == nullptr) continue;
    const std::string_view name = installed.directory.entries[source->entry].name;
    auto file = open_installed(installed, name);
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    // Compared through the open descriptor, so the file that is checked is the very one that is
    // placed. An entry without a noted identity is refused before the optional is read.
    if (::fstat(file->get(), &info) != 0 || !rebuilt.read[i] || identity_of(info) != *rebuilt.read[i]) {
      return std::unexpected(fmt::format("{} changed while the package was rebuilt", shown(name)));
    }
    const auto components = entry_components(fresh.entries[i].name);
    if (!components) return std::unexpected(fmt::format("{} is no name to write", shown(fresh.entries[i].name)));
    // The file is opened under its name in the older package but placed under the new entry's
    // name, and the two need not be equal.
    if (auto placed = folder->place_file(*components, file->get()); !placed) {
      return std::unexpected(fmt::format("{}: {}", shown(fresh.entries[i].name), placed.error().message()));
    }
  }
  return {};
}

}  // namespace velkin
