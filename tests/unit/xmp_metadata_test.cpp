// The XMP writer against exiv2 itself: what it makes of a work record, a packet that replaces its
// own earlier one, and hostile bytes that must end as XmpError, never as a crash. (exiftool reads
// the packets back in the service tests.)
#include "download/xmp_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel {
namespace {

// A 2 × 2 RGB PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02"
    "\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x60\xe2\x3f\x03"
    "\x00"
    "\x1d\xf0\x03\xfd\xa0\x33\x09\x89\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// Counts matches in raw bytes, which works on a whole PNG as well as on text. The search moves on
// by one byte, so overlapping matches would count too.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The tags and translations are parallel lists with awkward entries: a translation equal to its
// tag, an empty one, and a blank tag that does have a translation. The title holds characters that
// XML must escape.
XmpFields sample() {
  const Json work = {{"id", "110000001"},
                     {"title", "夏の海 & <波>"},
                     {"user_id", "20001"},
                     {"user_name", "山田花子"},
                     {"create_date", "2023-01-01T12:00:00+09:00"},
                     {"tags", {"風景", "海", "オリジナル", " "}},
                     {"tags_translated", {"风景", "海", "", "x"}}};
  return xmp_fields(work, "https://www.pixiv.net/artworks/110000001", 2);
}

TEST(XmpFields, TagsThenTheirTranslationsEachOnce) {
  const XmpFields f = sample();
  // Each tag is followed by its own translation. The second 海 is a repeat and is dropped, as are
  // the empty translation and the blank tag, but the translation "x" of that blank tag stays.
  EXPECT_EQ(f.subjects, (std::vector<std::string>{"風景", "风景", "海", "オリジナル", "x"}));
  EXPECT_EQ(f.title, "夏の海 & <波>");
  EXPECT_EQ(f.author, "山田花子");
  EXPECT_EQ(f.work_id, "110000001");
  EXPECT_EQ(f.author_id, "20001");
  EXPECT_EQ(f.page, 2);
}

TEST(EmbedXmp, WritesThePacketOnceAndReplacesItsOwnFields) {
  const std::string once = embed_xmp(kPng, sample());
  // The result is still a PNG: its first eight bytes are the signature. XMP sits in an iTXt chunk,
  // so one such chunk means one packet.
  EXPECT_EQ(once.compare(0, 8, kPng.substr(0, 8)), 0);
  EXPECT_EQ(count(once, "iTXt"), 1u);
  EXPECT_EQ(count(once, std::string(kXmpNamespace)), 1u);
  EXPECT_EQ(count(once, "夏の海 &amp; &lt;波&gt;"), 1u);

  XmpFields changed = sample();
  changed.title = "秋の山";
  changed.subjects = {"山"};
  // Embeds into the output of the first call. A second packet beside the first would raise the
  // counts, and a merge of the old and new subjects would leave 风景 behind.
  const std::string twice = embed_xmp(once, changed);
  EXPECT_EQ(count(twice, "iTXt"), 1u);
  EXPECT_EQ(count(twice, "秋の山"), 1u);
  EXPECT_EQ(count(twice, "夏の海"), 0u);
  EXPECT_EQ(count(twice, "风景"), 0u);
}

TEST(EmbedXmp, HostileBytesAreAnErrorNotACrash) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // literal is split before "Exif" since E is a hex digit and would be taken into the escape. The
  // segment claims 65535 bytes, but the whole input has 16.
  const std::string jpeg_head(
      "\xff\xd8\xff\xe1\xff\xff"
      "Exif\0\0"
      "II*\0",
      16);
  // The inputs fall into three kinds: no image at all, a format that cannot hold the packet, and a
  // known signature followed by a length the data does not cover. The PNG chunk, for example,
  // claims 0x7fffffff bytes and ends right after its type.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"an error page", "<html><body>502 Bad Gateway</body></html>"},
      {"a GIF, which has no room for it", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13)},
      {"PNG signature alone", kPng.substr(0, 8)},
      {"PNG cut inside IHDR", kPng.substr(0, 20)},
      {"PNG chunk longer than the file", kPng.substr(0, 8) + std::string("\x7f\xff\xff\xff"
                                                                         "IHDR",
                                                                         8)},
      {"JPEG segment longer than the file", jpeg_head},
      {"WebP header with nothing after it", std::string("RIFF\xff\xff\xff\x7f"
                                                        "WEBPVP8X",
                                                        16)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(embed_xmp(bytes, sample()), XmpError);
  }
}

TEST(XmpSidecar, AnXmlDocumentWithEveryField) {
  const std::string doc = xmp_sidecar(sample());
  // Searching backwards from position 0 can match at the start alone, so this checks how the
  // document begins.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<x:xmpmeta", 0), 0u) << doc;
  for (const char* part :
       {"夏の海 &amp; &lt;波&gt;", "山田花子", "风景", "https://www.pixiv.net/artworks/110000001",
        "2023-01-01T12:00:00+09:00", "110000001", "20001", "nimbrel:page=\"2\""}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  }
  // The suffix is added to the full name, so the sidecar keeps the media file's own extension.
  EXPECT_EQ(xmp_sidecar_path("a/b.c.webm"), std::filesystem::path("a/b.c.webm.xmp"));
  // The extension is compared without regard to case.
  EXPECT_TRUE(holds_xmp("x.JPEG"));
  EXPECT_FALSE(holds_xmp("x.gif"));
}

}  // namespace
}  // namespace nimbrel
