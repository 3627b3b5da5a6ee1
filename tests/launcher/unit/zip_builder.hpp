/*
 * Collects entries in memory and serialises them into one ZIP archive. Adding an entry computes
 * its checksum and packed data at once and returns the builder, so calls chain; bytes() then
 * writes a local header and the data for each entry while a central directory grows in a second
 * string, appended at the end with the closing record.
 */
#pragma once
// Crafted ZIP archives for the launcher tests: names written exactly as given (backslashes, "..",
// absolute), Unix modes (symbolic links, executables), stored or deflated data, and a way to break
// an entry's checksum.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::launcher::testing {

class ZipBuilder {
 public:
  // The mode includes the file type bits: 0100644 is a regular file, 040755 a folder, 0120777 a
  // symbolic link whose data is its target.
  struct Options {
    std::uint32_t unixMode = 0100644;  // 0: made on MS-DOS, no mode
    bool deflate = true;
    bool badCrc = false;
  };

  ZipBuilder& add(const std::string& name, const std::string& data, Options options) {
    Entry e{name, data, options, 0, 0, {}};
    e.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Flipping one bit guarantees a mismatch. Both headers carry the same wrong value, so only a
    // reader that checksums the unpacked data notices.
    if (options.badCrc) e.crc ^= 1;
    e.stored = options.deflate ? deflateRaw(data) : data;
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& add(const std::string& name, const std::string& data) { return add(name, data, Options{}); }
  ZipBuilder& folder(const std::string& name) { return add(name, "", Options{040755, false, false}); }
  ZipBuilder& symlink(const std::string& name, const std::string& to) {
    return add(name, to, Options{0120777, false, false});
  }

  std::vector<unsigned char> bytes() {
    std::string out;
    std::string directory;
    for (auto& e : entries_) {
      // Taken before the local header is appended, so it points at the header's signature; the
      // directory record below repeats it.
      e.offset = static_cast<std::uint32_t>(out.size());
      const std::uint16_t method = e.options.deflate ? 8 : 0;
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0);
      put16(out, method);
      put32(out, 0);  // time, date
      put32(out, e.crc);
      put32(out, static_cast<std::uint32_t>(e.stored.size()));
      put32(out, static_cast<std::uint32_t>(e.data.size()));
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);
      out += e.name;
      out += e.stored;

      put32(directory, 0x02014b50);
      // A high byte of 3 names Unix as the maker, which tells readers to look for a mode in the
      // external attributes; 0 there means MS-DOS.
      put16(directory, e.options.unixMode ? (3 << 8) | 20 : 20);
      put16(directory, 20);
      put16(directory, 0);
      put16(directory, method);
      put32(directory, 0);
      put32(directory, e.crc);
      put32(directory, static_cast<std::uint32_t>(e.stored.size()));
      put32(directory, static_cast<std::uint32_t>(e.data.size()));
      put16(directory, static_cast<std::uint16_t>(e.name.size()));
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      // The mode fills the upper 16 bits: 0120777 becomes 0xA1FF0000.
      put32(directory, e.options.unixMode << 16);
      put32(directory, e.offset);
      directory += e.name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return {out.begin(), out.end()};
  }

 private:
  struct Entry {
    std::string name, data;
    Options options;
    std::uint32_t crc, offset;
    std::string stored;
  };

  // ZIP numbers are little-endian: put32 of 0x04034b50 gives the bytes 50 4B 03 04, "PK" and two
  // more.
  static void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  }
  static std::string deflateRaw(const std::string& data) {
    z_stream s{};
    // Negative window bits give raw deflate, without zlib's header and trailer, as ZIP method 8
    // requires.
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The output has room for the worst case, so a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  }

  std::vector<Entry> entries_;
};

}  // namespace nimbrel::launcher::testing
