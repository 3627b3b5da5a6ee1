#pragma once
// File steps of the ugoira conversion and the novel export: a private scratch folder, and moving
// or copying a finished file into place so that readers never see it half written.
#include <filesystem>
#include <string>

namespace nimbrel {

// A fresh folder "<prefix>XXXXXX" in the system's temporary directory, removed with its content
// when the object goes (removal errors are ignored).
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary ".part-XXXXXX<ext>" file beside `dest` for another program (FFmpeg) to write, so
// that a half-written result never sits at the destination where a later run would take it for
// a finished file. Removed unless commit() put it in place.
class PartOutput {
 public:
  explicit PartOutput(const std::filesystem::path& dest);
  ~PartOutput();
  PartOutput(const PartOutput&) = delete;
  PartOutput& operator=(const PartOutput&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Flushes the file to disk (a full disk can surface only here) and renames it over the
  // destination; throws std::system_error.
  void commit();

 private:
  std::filesystem::path path_;
  std::filesystem::path dest_;
};

// Copies `from` to a temporary file beside `to`, flushes it and renames it over `to`.
void copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` over `to`; across file systems (the temporary directory is often its own), copies
// as above and removes `from`.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nimbrel
