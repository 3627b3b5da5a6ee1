// A small ZIP reader over zlib's inflate: the central directory (ZIP64 included), stored and
// deflated entries, CRC-32 and size checked at each entry's end. Encrypted entries and other
// compression methods are refused. It serves the Win32 build, where Debian has zlib but no libzip.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "errors.hpp"
#include "runtime/zip_reader.hpp"

namespace nimbrel::launcher {
namespace {

// Each record of the format opens with its signature, low byte first: 0x04034b50 is stored as 'P',
// 'K', 3, 4.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

[[noreturn]] void damaged(const std::string& what) { throw LauncherError("zip: " + what); }

struct Entry {
  std::string name;
  std::uint16_t madeBy = 0, flags = 0, method = 0;
  std::uint32_t crc = 0, external = 0;
  std::uint64_t compressed = 0, size = 0, localOffset = 0;
};

// Parses the whole directory on construction, so a damaged one fails at opening, and count and
// entry merely look into entries_. read goes back to the archive's bytes at the offset the
// directory gave.
class InflateReader : public ZipReader {
 public:
  explicit InflateReader(Bytes bytes) : bytes_(bytes) { readDirectory(); }

  std::size_t count() const override { return entries_.size(); }

  ZipEntryInfo entry(std::size_t index) const override {
    const Entry& e = entries_.at(index);
    ZipEntryInfo info;
    info.name = e.name;
    info.size = e.size;
    info.crc = e.crc;
    if ((e.madeBy >> 8) == 3) {  // made on Unix: the mode is in the upper half
      const std::uint32_t mode = e.external >> 16;
      // The file type is in the top four bits of the 16-bit mode: 0120777 masks to 0120000, a
      // link, while 0100755 masks to 0100000, a regular file with execute bits.
      info.symlink = (mode & 0170000) == 0120000;
      info.executableMode = (mode & 0111) != 0;
    }
    return info;
  }

  // Finds the data through the local header and passes it on in pieces. Size and CRC are settled
  // only after the last piece, so `sink` may already have received bytes when this throws, and a
  // caller must not keep them until read has returned.
  void read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink) override {
    const Entry& e = entries_.at(index);
    if (e.flags & 1) damaged("encryption not supported");
    const std::uint64_t local = e.localOffset;
    if (local + 30 > bytes_.size() || u32(local) != kLocalSignature) damaged("invalid local header");
    // The local header has its own name and extra lengths, which may differ from the directory's.
    // An offset of 100 with an 8-byte name and no extra data puts the start at 138.
    const std::uint64_t start = local + 30 + u16(local + 26) + u16(local + 28);
    // Comparing with the bytes left after `start` avoids adding a huge compressed size, which
    // could wrap around.
    if (start > bytes_.size() || e.compressed > bytes_.size() - start) damaged("entry out of bounds");
    const auto* data = bytes_.data() + start;
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t written = 0;
    auto deliver = [&](const unsigned char* p, std::size_t n) {
      crc = crc32(crc, p, static_cast<uInt>(n));
      written += n;
      // Checked before the sink is called, so no more than the declared size ever reaches it.
      if (written > e.size) damaged("entry larger than declared");
      sink(reinterpret_cast<const char*>(p), n);
    };
    if (e.method == 0) {
      if (e.compressed != e.size) damaged("stored entry sizes differ");
      for (std::uint64_t done = 0; done < e.size;) {
        // Pieces of at most 1 MiB keep each length within the uInt that crc32 takes.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e.size - done, 1 << 20));
        deliver(data + done, n);
        done += n;
      }
    } else if (e.method == 8) {
      inflateInto(data, e.compressed, deliver);
    } else {
      damaged("unsupported compression method");
    }
    // Catches output that is too short as well; output that is too long has already thrown in
    // deliver.
    if (written != e.size || crc != e.crc) damaged("CRC error");
  }

 private:
  // Joins the bytes low byte first, whatever the machine's own order: 0x34, 0x12 reads as 0x1234.
  // The caller must have checked that they lie inside the archive.
  std::uint16_t u16(std::uint64_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  std::uint32_t u32(std::uint64_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  }
  std::uint64_t u64(std::uint64_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | (static_cast<std::uint64_t>(u32(at + 4)) << 32);
  }

  void readDirectory() {
    const std::uint64_t size = bytes_.size();
    if (size < 22) damaged("not a zip archive");
    // The end record is 22 bytes plus a comment of up to 65535, so the search starts 22 bytes
    // before the end and steps back at most that far. A 100-byte archive is searched from offset
    // 78 down to 0.
    std::uint64_t end = size - 22;
    const std::uint64_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    while (u32(end) != kEndSignature) {
      // Tested before the decrement, so the unsigned offset cannot wrap below zero.
      if (end == lowest) damaged("not a zip archive");
      --end;
    }
    std::uint64_t total = u16(end + 10);
    std::uint64_t directory = u32(end + 16);
    // A ZIP64 locator takes up the 20 bytes just before the end record. It points to a record
    // whose 64-bit count and directory offset replace the narrower ones read above.
    if (end >= 20 && u32(end - 20) == kZip64LocatorSignature) {
      const std::uint64_t record = u64(end - 20 + 8);
      if (record + 56 > size || u32(record) != kZip64EndSignature) damaged("invalid zip64 record");
      total = u64(record + 32);
      directory = u64(record + 48);
    }
    std::uint64_t at = directory;
    // The count comes from the archive and may be far too large, so the reservation stops at
    // 65536. The vector still grows beyond that if the entries are really there.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, 1 << 16)));
    for (std::uint64_t i = 0; i < total; ++i) {
      if (at + 46 > size || u32(at) != kCentralSignature) damaged("invalid central directory");
      Entry e;
      e.madeBy = u16(at + 4);
      e.flags = u16(at + 8);
      e.method = u16(at + 10);
      e.crc = u32(at + 16);
      e.compressed = u32(at + 20);
      e.size = u32(at + 24);
      const std::uint64_t nameLength = u16(at + 28), extraLength = u16(at + 30), commentLength = u16(at + 32);
      e.external = u32(at + 38);
      e.localOffset = u32(at + 42);
      if (at + 46 + nameLength + extraLength + commentLength > size) damaged("invalid central directory");
      e.name.assign(reinterpret_cast<const char*>(bytes_.data() + at + 46), nameLength);
      readZip64Extra(e, at + 46 + nameLength, extraLength);
      entries_.push_back(std::move(e));
      // The variable parts follow the fixed 46 bytes: a 9-byte name with no extra data or comment
      // moves on by 55.
      at += 46 + nameLength + extraLength + commentLength;
    }
  }

  // The ZIP64 extra field holds, in this order, whichever of the three values is saturated.
  void readZip64Extra(Entry& e, std::uint64_t at, std::uint64_t length) {
    const std::uint64_t end = at + length;
    while (at + 4 <= end) {
      const std::uint16_t id = u16(at), size = u16(at + 2);
      std::uint64_t field = at + 4;
      // A field that claims to run past the extra data ends the search, and the values keep what
      // they hold so far.
      if (field + size > end) return;
      if (id == 0x0001) {
        const std::uint64_t fieldEnd = field + size;
        // Only a saturated value uses up 8 bytes. If size and localOffset are saturated but
        // compressed is not, the first 8 bytes go to size and the next 8 to localOffset.
        auto take = [&](std::uint64_t& value) {
          if (value != 0xFFFFFFFFu || field + 8 > fieldEnd) return;
          value = u64(field);
          field += 8;
        };
        take(e.size);
        take(e.compressed);
        take(e.localOffset);
      }
      at += 4 + size;
    }
  }

  template <typename Deliver>
  void inflateInto(const unsigned char* data, std::uint64_t length, Deliver& deliver) {
    z_stream stream{};
    // Negative window bits make zlib expect raw deflate data with no zlib header or checksum, the
    // form in which ZIP stores it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) damaged("inflate init failed");
    std::vector<unsigned char> out(256 * 1024);
    std::uint64_t consumed = 0;
    int rc = Z_OK;
    try {
      while (rc != Z_STREAM_END) {
        if (stream.avail_in == 0) {
          // avail_in is a uInt, so long input is fed in chunks of at most 1 GiB.
          const std::uint64_t chunk = std::min<std::uint64_t>(length - consumed, 1u << 30);
          stream.next_in = const_cast<unsigned char*>(data + consumed);
          stream.avail_in = static_cast<uInt>(chunk);
          consumed += chunk;
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) damaged("compressed data invalid");
        const std::size_t produced = out.size() - stream.avail_out;
        if (produced > 0) deliver(out.data(), produced);
        // All input is used, nothing came out and the end mark has not been seen, so the stream
        // was cut short.
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0 && consumed == length) {
          damaged("compressed data truncated");
        }
      }
    } catch (...) {
      // The size check or the sink may throw inside deliver, so zlib's state is freed before the
      // exception goes on.
      inflateEnd(&stream);
      throw;
    }
    inflateEnd(&stream);
  }

  Bytes bytes_;
  // In directory order. An index passed to entry or read is a position here, and at() throws
  // std::out_of_range beyond the end.
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<ZipReader> openInflateReader(Bytes bytes) { return std::make_unique<InflateReader>(bytes); }

}  // namespace nimbrel::launcher
