#pragma once
// Files through the system's own calls: descriptors as the C runtime numbers them on every
// platform, opened from std::filesystem paths (UTF-16 on Windows, so any name the user's folders
// hold works), in binary mode and never inherited by child processes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace nimbrel {

// std::system_error from errno, with `what` as its text.
[[noreturn]] void throw_errno(const std::string& what);

// 0666 less the process umask, read once (main calls it before any thread starts, since reading the
// umask means setting it for a moment); 0666 where files carry no such mode.
unsigned shared_file_mode();

namespace fileio {

// Read-only; -1 with errno set on failure. Another process may still rename or replace the file
// while it is open (Windows otherwise refuses that).
int open_read(const std::filesystem::path& file);

// A new file named `prefix` + random characters + `suffix` in `folder`, open for writing,
// readable by the owner only; -1 with errno set on failure. `created` receives its path.
int create_temp(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                std::filesystem::path& created);

// A new, empty folder named `prefix` + random characters under the system's temporary folder;
// throws std::system_error.
std::filesystem::path create_temp_folder(const std::string& prefix);

// Gives an owner-only file the mode of a file any program creates (0666 less the umask; nothing to
// do where files carry no such mode). False with errno set on failure.
bool share_with_others(int fd);

// A file opened for appending through the C library's stream (a log file); null with errno set
// on failure.
std::FILE* open_append(const std::filesystem::path& file);

// One read / write (EINTR retried); -1 with errno set on failure.
long long read(int fd, char* buffer, std::size_t size);
long long read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);
long long write(int fd, const char* data, std::size_t size);
// Forces written data to the disk, also through a descriptor opened for reading; false with errno
// set on failure.
bool sync(int fd);
// False with errno set on failure (the descriptor is released either way).
bool close(int fd);

struct FileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::time_t modified = 0;
};
// False with errno set on failure.
bool status(int fd, FileStatus& out);

// Creates `folder` and the folders above it that are missing, as std::filesystem::create_directories
// does, also where the path passes the classic 260-character limit of Windows.
void make_folders(const std::filesystem::path& folder);
void make_folders(const std::filesystem::path& folder, std::error_code& ec);

// Renames `from` to `to`, replacing a file there; throws std::filesystem::filesystem_error, or
// sets `ec`.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);
void replace(const std::filesystem::path& from, const std::filesystem::path& to,
             std::error_code& ec) noexcept;

}  // namespace fileio
}  // namespace nimbrel
