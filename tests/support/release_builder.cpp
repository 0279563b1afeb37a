/*
 * Builds releases on disk for the tests: zip archives made in memory, their manifests, and a
 * ready-made plan of a small player and studio release. A plan is plain data that a test can alter
 * before it is written; writing it turns each package into an archive, derives the manifest entry
 * from those same bytes, and then composes one manifest per channel. Archives come either from
 * libzip directly, which allows folder entries and stored files, or from the program's own zip
 * writer. Failures throw, so a test never goes on with half a release.
 */
#include "support/release_builder.hpp"

#include <zip.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "tools/zip_writer.hpp"

namespace velkin::testing {
namespace {

namespace fs = std::filesystem;

// Drops one reference; libzip frees the source when the last one is gone.
struct SourceReleaser {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("make_zip: " + what);
}

void add_entry(zip_t* archive, const ZipEntry& entry) {
  zip_int64_t index = -1;
  // A name ending in '/' becomes a folder entry, and its contents are ignored.
  if (entry.name.ends_with('/')) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the entries must outlive the archive.
    zip_source_t* data = zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
    check(data != nullptr, "zip_source_buffer");
    index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
    // to free.
    if (index < 0) zip_source_free(data);
  }
  check(index >= 0, "could not add " + entry.name);
  const auto i = static_cast<zip_uint64_t>(index);
  check(zip_set_file_compression(archive, i, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6) == 0, "compression");
  // A fixed time instead of the current one keeps the clock out of the archive's bytes, and so out
  // of its hash. DOS dates hold the day in the low five bits and the month above them: 0x21 is
  // month 1, day 1, with year 0 meaning 1980.
  check(zip_file_set_dostime(archive, i, 0, 0x21, 0) == 0, "time");
  // Zip keeps Unix modes in the upper 16 bits of the external attributes, hence the shift.
  check(zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, entry.mode << 16) == 0, "attributes");
}

// Finds the size by seeking to the end, then rewinds before reading. Use it only after zip_close,
// which is what writes the archive into the source.
Bytes read_source(zip_source_t* source) {
  check(zip_source_open(source) == 0, "reopen");
  check(zip_source_seek(source, 0, SEEK_END) == 0, "seek");
  const zip_int64_t size = zip_source_tell(source);
  check(size >= 0 && zip_source_seek(source, 0, SEEK_SET) == 0, "tell");
  Bytes bytes(static_cast<std::size_t>(size));
  check(zip_source_read(source, bytes.data(), bytes.size()) == size, "read back");
  zip_source_close(source);
  return bytes;
}

void write_bytes(const fs::path& path, ByteView bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) throw std::runtime_error("could not write " + path.string());
}

// The script prints its name and build, so running an installed copy shows which build it came
// from. Mode 0100755 is a regular file that everyone may execute.
ZipEntry executable(const std::string& name, const std::string& build) {
  return {name, "#!/bin/sh\necho " + name + " " + build + "\n", 0100755, true};
}

}  // namespace

Bytes make_zip(std::span<const ZipEntry> entries) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceReleaser> source(zip_source_buffer_create(nullptr, 0, 0, &error));
  check(source != nullptr, "buffer");
  // The opened archive takes over one reference and drops it when closed or discarded. This extra
  // one keeps the buffer alive for read_source.
  zip_source_keep(source.get());
  zip_t* archive = zip_open_from_source(source.get(), ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  check(archive != nullptr, "open");
  try {
    for (const auto& entry : entries) add_entry(archive, entry);
  } catch (...) {
    // The archive is a raw pointer, so a failed entry must discard it by hand before the exception
    // goes on.
    zip_discard(archive);
    throw;
  }
  check(zip_close(archive) == 0, "close");
  return read_source(source.get());
}

// Goes through the ZipWriter from tools instead of libzip. Folder entries are left out and the
// `deflate` choice of an entry plays no part here; names, contents and modes are passed on.
Bytes make_packed_zip(std::span<const ZipEntry> entries) {
  auto writer = ZipWriter::create();
  check(writer.has_value(), "the packer's writer");
  for (const auto& entry : entries) {
    if (entry.name.ends_with('/')) continue;
    check(writer->add(entry.name, as_bytes(entry.contents), entry.mode).has_value(), "could not add " + entry.name);
  }
  auto archive = std::move(*writer).finish();
  check(archive.has_value(), "finish");
  return Bytes(archive->view().begin(), archive->view().end());
}

// Packages come first because the channels pick from the entries made for them. A channel that
// names a package missing from the plan makes entries.at throw, by which time the archives are
// already written.
std::map<std::string, Manifest> write_release(const fs::path& release, const ReleaseSpec& plan) {
  std::map<std::string, ManifestEntry> entries;
  for (const auto& package : plan.packages) {
    const Bytes archive = plan.packed ? make_packed_zip(package.entries) : make_zip(package.entries);
    write_bytes(release / plan.version / (package.name + ".zip"), archive);
    entries[package.name] = make_entry(package.name, package.folder, archive);
  }
  std::map<std::string, Manifest> manifests;
  for (const auto& [channel, names] : plan.channels) {
    Manifest manifest{plan.version, {}};
    for (const auto& name : names) manifest.entries.push_back(entries.at(name));
    const std::string text = render_manifest(manifest);
    write_bytes(release / channel / "manifest.txt", as_bytes(text));
    write_bytes(release / plan.version / "manifest.txt", as_bytes(text));
    manifests[channel] = std::move(manifest);
  }
  return manifests;
}

// `build` reaches only the three executables. Two releases that differ just in `build` therefore
// have the same contents in all other packages, which lets a test change some packages and leave
// the rest alone.
ReleaseSpec client_release(const std::string& version, const std::string& build) {
  ReleaseSpec plan;
  plan.version = version;
  plan.packages = {
      {"bootstrapper", "", {executable("VelkinBootstrapper", build)}},
      {"client", "", {executable("VelkinPlayerBeta", build)}},
      {"studio", "", {executable("VelkinStudio", build)}},
      {"content",
       "content",
       {{"fonts/", ""},
        {"fonts/sans.ttf", "font"},
        {"scripts/main.lua", "print('hello')\n"},
        {"sky/stars.txt", "stars"},
        {"textures/stone.tex", std::string(5000, 's')},
        {"animations/walk.anim", "walk"}}},
      {"platformcontent", "platformcontent", {}},
      {"shaders", "shaders", {{"basic.glsl", "void main() {}\n"}}},
      {"builtinplugins", "builtinplugins", {{"tools.lua", "return {}\n"}}},
  };
  // Adds the six sky faces, each holding its own short name: pc/textures/sky/sky512_rt.tex
  // contains "rt".
  for (const char* face : {"rt", "lf", "up", "dn", "bk", "ft"}) {
    package(plan, "platformcontent").entries.push_back({std::string("pc/textures/sky/sky512_") + face + ".tex", face});
  }
  plan.channels = {
      {"LinuxPlayer64", {"bootstrapper", "client", "content", "platformcontent", "shaders"}},
      {"LinuxStudio64", {"bootstrapper", "studio", "content", "platformcontent", "shaders", "builtinplugins"}},
  };
  return plan;
}

// Returns a reference into the plan, so changes made through it end up in the release written
// later. An unknown name throws instead of adding a package.
PackageSpec& package(ReleaseSpec& plan, const std::string& name) {
  for (auto& package : plan.packages) {
    if (package.name == name) return package;
  }
  throw std::runtime_error("no package " + name);
}

}  // namespace velkin::testing
