#include "core/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

// Frame archives come from the network: these bounds stop a hostile archive from filling the disk
// (a few kilobytes of deflate can claim gigabytes) while leaving room for any real ugoira, whose
// frames are a few hundred images of some megabytes at most.
constexpr std::uint64_t kMaxEntries = 10000;
constexpr std::uint64_t kMaxEntryBytes = 1ull << 30;
constexpr std::uint64_t kMaxTotalBytes = 4ull << 30;

// libzip writes nothing for an archive without members (it removes the file); an empty archive is
// just the end-of-central-directory record.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

struct ArchiveDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

struct SourceFree {
  void operator()(zip_source_t* src) const { zip_source_free(src); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

struct MemberClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Member = std::unique_ptr<zip_file_t, MemberClose>;

struct ErrorGuard {
  zip_error_t error;
  ErrorGuard() { zip_error_init(&error); }
  ~ErrorGuard() { zip_error_fini(&error); }
  std::string message() { return zip_error_strerror(&error); }
};

std::string open_error(int code) {
  ErrorGuard guard;
  zip_error_set(&guard.error, code, errno);
  return guard.message();
}

// Adds `source` under `name`; the archive owns the source from then on.
void add_member(zip_t* za, const std::string& name, Source source, bool stored) {
  if (!source) throw std::runtime_error("zip: " + std::string(zip_strerror(za)));
  const zip_int64_t index = zip_file_add(za, name.c_str(), source.get(), ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) throw std::runtime_error("zip: " + name + ": " + zip_strerror(za));
  source.release();
  const zip_int32_t method = stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0) != 0) {
    throw std::runtime_error("zip: " + name + ": " + zip_strerror(za));
  }
}

// zip_close writes the archive and frees the handle; after a failure the handle is still ours.
void close_archive(Archive& za) {
  if (zip_close(za.get()) != 0) throw std::runtime_error(std::string("zip: ") + zip_strerror(za.get()));
  za.release();
}

// `candidate` lies below `root` (both resolved), not at the root itself.
bool strictly_inside(const fs::path& candidate, const fs::path& root) {
  const fs::path rel = candidate.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return false;
  const fs::path first = *rel.begin();
  return first != ".." && first != ".";
}

struct Entry {
  zip_uint64_t index;
  fs::path dest;
  bool folder;
  std::uint64_t size;
  std::string name;
};

[[noreturn]] void refuse(const std::string& name) { throw ValueError("动图压缩包包含非法路径：" + name); }

std::vector<Entry> checked_entries(zip_t* za, const fs::path& root) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries) throw ValueError("动图压缩包过大");
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) {
      throw std::runtime_error(std::string("动图压缩包无法读取：") + zip_strerror(za));
    }
    const std::string name = st.name;
    // Backslashes separate folders for archives made on Windows, and for the Windows build.
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.empty()) refuse(name);
    std::error_code ec;
    const fs::path dest = fs::weakly_canonical(root / utf8_path(rel), ec);
    if (ec || !strictly_inside(dest, root)) refuse(name);
    if (st.size > kMaxEntryBytes) throw ValueError("动图压缩包过大");
    total += st.size;
    if (total > kMaxTotalBytes) throw ValueError("动图压缩包过大");
    entries.push_back({i, dest, rel.back() == '/', st.size, name});
  }
  return entries;
}

void extract_entry(zip_t* za, const Entry& entry) {
  if (entry.folder) {
    fileio::make_folders(entry.dest);
    return;
  }
  fileio::make_folders(entry.dest.parent_path());
  Member member(zip_fopen_index(za, entry.index, 0));
  if (!member) throw std::runtime_error("动图压缩包无法读取：" + entry.name + ": " + zip_strerror(za));
  std::ofstream out(entry.dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), path_text(entry.dest));
  std::array<char, 64 * 1024> buffer;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
    if (n < 0) {
      throw std::runtime_error("动图压缩包无法读取：" + entry.name + ": " + zip_file_strerror(member.get()));
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // The declared size bounded the whole extraction; an entry never writes more than it claimed.
    if (written > entry.size) throw ValueError("动图压缩包过大");
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    if (!out) throw std::system_error(errno, std::generic_category(), path_text(entry.dest));
  }
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), path_text(entry.dest));
}

}  // namespace

std::string zip_in_memory(const std::vector<ZipMember>& members) {
  if (members.empty()) return std::string(kEmptyArchive);
  ErrorGuard error;
  Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error.error));
  if (!buffer) throw std::runtime_error("zip: " + error.message());
  Archive za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error.error));
  if (!za) throw std::runtime_error("zip: " + error.message());
  // The archive now holds a reference of its own; ours keeps the bytes readable after closing.
  zip_source_keep(buffer.get());

  for (const auto& m : members) {
    // The data lives in `members` until zip_close has written it.
    add_member(za.get(), m.name, Source(zip_source_buffer(za.get(), m.data.data(), m.data.size(), 0)),
               m.stored);
  }
  close_archive(za);

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(buffer.get()) != 0) {
    throw std::runtime_error(std::string("zip: ") + zip_error_strerror(zip_source_error(buffer.get())));
  }
  std::string bytes(st.size, '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), st.size);
  zip_source_close(buffer.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw std::runtime_error("zip: short read");
  return bytes;
}

void zip_files(const fs::path& archive, const std::vector<std::pair<std::string, fs::path>>& files) {
  std::vector<ZipDiskMember> members;
  members.reserve(files.size());
  for (const auto& [name, path] : files) members.push_back({name, path, {}, false});
  zip_write(archive, members);
}

void zip_write(const fs::path& archive, const std::vector<ZipDiskMember>& members) {
  if (members.empty()) {
    atomic_write_bytes(archive, kEmptyArchive);
    return;
  }
  int code = 0;
  // libzip writes a temporary file beside the archive and renames it over the old one on close.
  Archive za(zip_open(path_text(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) throw std::runtime_error("zip: " + path_text(archive) + ": " + open_error(code));
  for (const auto& m : members) {
    // Data members live in `members` until zip_close has written them.
    Source source(m.file.empty() ? zip_source_buffer(za.get(), m.data.data(), m.data.size(), 0)
                                 : zip_source_file(za.get(), path_text(m.file).c_str(), 0, -1));
    add_member(za.get(), m.name, std::move(source), m.stored);
  }
  close_archive(za);
}

void extract_zip(const fs::path& archive, const fs::path& target) {
  int code = 0;
  Archive za(zip_open(path_text(archive).c_str(), ZIP_RDONLY, &code));
  if (!za) throw std::runtime_error("动图压缩包无法读取：" + open_error(code));
  fileio::make_folders(target);
  const fs::path root = fs::weakly_canonical(fs::absolute(target));
  // Every entry is judged before the first byte is written, so a refused archive leaves nothing.
  const auto entries = checked_entries(za.get(), root);
  for (const auto& entry : entries) extract_entry(za.get(), entry);
}

}  // namespace nimbrel
