#include "download/xmp_metadata.hpp"

// exiv2 0.27 hands its objects out in std::auto_ptr, deprecated since C++11.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "core/values.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {

namespace {

// Exiv2's XMP toolkit keeps process-wide state (the namespace registry, the toolkit's own
// initialisation) that is not safe to touch from several threads at once, and up to six download
// threads write metadata. One lock around every use; a packet costs milliseconds beside the
// download it follows.
std::mutex& exiv2_lock() {
  static std::mutex lock;
  return lock;
}

// Called with the lock held.
void prepare_exiv2() {
  static bool done = false;
  if (done) return;
  // Failures reach us as exceptions; exiv2's own warnings on standard error would only repeat them.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize();
  Exiv2::XmpProperties::registerNs(std::string(kXmpNamespace), std::string(kXmpPrefix));
  done = true;
}

// XML 1.0 has no place for most control characters; the toolkit refuses a packet holding one.
std::string xml_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out.push_back(c);
  }
  return out;
}

void add_array(Exiv2::XmpData& xmp, const char* key, Exiv2::TypeId type,
               const std::vector<std::string>& items) {
  if (items.empty()) return;
  Exiv2::XmpArrayValue value(type);
  for (const auto& item : items) value.read(xml_safe(item));
  xmp.add(Exiv2::XmpKey(key), &value);
}

void add_text(Exiv2::XmpData& xmp, const std::string& key, const std::string& text) {
  if (text.empty()) return;
  Exiv2::XmpTextValue value;
  // Not read(): it would take a leading "type=" as a type specifier.
  value.value_ = xml_safe(text);
  xmp.add(Exiv2::XmpKey(key), &value);
}

// Replaces our fields in `xmp`, leaving whatever else the file carried.
void fill(Exiv2::XmpData& xmp, const XmpFields& f) {
  const std::string own = "Xmp." + std::string(kXmpPrefix) + ".";
  for (const std::string& key :
       std::vector<std::string>{"Xmp.dc.title", "Xmp.dc.creator", "Xmp.dc.subject", "Xmp.dc.source",
                                "Xmp.xmp.CreateDate", own + "workId", own + "authorId", own + "page"}) {
    for (auto it = xmp.findKey(Exiv2::XmpKey(key)); it != xmp.end(); it = xmp.findKey(Exiv2::XmpKey(key)))
      xmp.erase(it);
  }
  if (!f.title.empty()) {
    Exiv2::LangAltValue title;
    title.value_["x-default"] = xml_safe(f.title);
    xmp.add(Exiv2::XmpKey("Xmp.dc.title"), &title);
  }
  if (!f.author.empty()) add_array(xmp, "Xmp.dc.creator", Exiv2::xmpSeq, {f.author});
  add_array(xmp, "Xmp.dc.subject", Exiv2::xmpBag, f.subjects);
  add_text(xmp, "Xmp.dc.source", f.source);
  add_text(xmp, "Xmp.xmp.CreateDate", f.create_date);
  add_text(xmp, own + "workId", f.work_id);
  add_text(xmp, own + "authorId", f.author_id);
  add_text(xmp, own + "page", std::to_string(f.page));
}

}  // namespace

XmpFields xmp_fields(const Json& work, const std::string& source, long long page) {
  XmpFields f;
  f.title = as_text(work.value("title", Json("")));
  f.author = as_text(work.value("user_name", Json("")));
  f.source = source;
  f.create_date = as_text(work.value("create_date", Json("")));
  f.work_id = as_text(work.value("id", Json("")));
  f.author_id = as_text(work.value("user_id", Json("")));
  f.page = page;
  // Tags and translations in one bag, each once: a tag whose translation is itself (or another
  // tag) is not listed twice.
  const Json tags = work.value("tags", Json::array());
  const Json translated = work.value("tags_translated", Json::array());
  std::set<std::string> seen;
  auto add = [&](const Json& value) {
    if (!value.is_string()) return;
    std::string text = text::trim(value.get<std::string>());
    if (!text.empty() && seen.insert(text).second) f.subjects.push_back(std::move(text));
  };
  if (tags.is_array()) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      add(tags[i]);
      if (translated.is_array() && i < translated.size()) add(translated[i]);
    }
  }
  return f;
}

std::string embed_xmp(std::string_view image, const XmpFields& fields) {
  std::lock_guard<std::mutex> guard(exiv2_lock());
  try {
    prepare_exiv2();
    auto file = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                          static_cast<long>(image.size()));
    if (file.get() == nullptr) throw XmpError("unknown image format");
    const int type = file->imageType();
    if (type != Exiv2::ImageType::jpeg && type != Exiv2::ImageType::png && type != Exiv2::ImageType::webp)
      throw XmpError("not a JPEG, PNG or WebP image");
    file->readMetadata();
    fill(file->xmpData(), fields);
    file->writeMetadata();
    Exiv2::BasicIo& io = file->io();
    if (io.open() != 0) throw XmpError("cannot read the written image");
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf written = io.read(static_cast<long>(io.size()));
    io.close();
    if (written.size_ <= 0) throw XmpError("the written image is empty");
    return std::string(reinterpret_cast<const char*>(written.pData_),
                       static_cast<std::size_t>(written.size_));
  } catch (const XmpError&) {
    throw;
  } catch (const std::exception& e) {
    // Exiv2::AnyError and whatever the toolkit or the allocator throws on a hostile file.
    throw XmpError(e.what());
  }
}

std::string xmp_sidecar(const XmpFields& fields) {
  std::lock_guard<std::mutex> guard(exiv2_lock());
  try {
    prepare_exiv2();
    Exiv2::XmpData xmp;
    fill(xmp, fields);
    std::string packet;
    if (Exiv2::XmpParser::encode(
            packet, xmp, Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat) != 0)
      throw XmpError("the XMP toolkit could not write the packet");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + packet;
  } catch (const XmpError&) {
    throw;
  } catch (const std::exception& e) {
    throw XmpError(e.what());
  }
}

bool holds_xmp(const std::filesystem::path& file) {
  const std::string ext = text::lower(path_text(file.extension()));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

std::filesystem::path xmp_sidecar_path(const std::filesystem::path& file) {
  return file.parent_path() / utf8_path(path_text(file.filename()) + ".xmp");
}

}  // namespace nimbrel

#pragma GCC diagnostic pop
