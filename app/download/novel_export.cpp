/*
 * Turns one novel record into a text file, an EPUB or both, and registers each result with its
 * job. export_novel settles the text first, then goes through the chosen formats, building each
 * file's bytes in memory before one atomic write. The EPUB builders work on strings that
 * novel_epub has already XML-escaped, whereas the novel's text and the cover's extension reach
 * them raw and are escaped where they are inserted.
 */
#include "download/novel_export.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/xml.hpp"
#include "core/zip.hpp"
#include "download/task_options.hpp"
#include "download/task_run.hpp"
#include "download/work_download.hpp"
#include "download/work_job.hpp"
#include "pixiv/client.hpp"
#include "pixiv/errors.hpp"
#include "pixiv/web_api.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace nimbrel {

namespace {

constexpr std::string_view kStyle =
    "body{font-family:serif;line-height:1.8;margin:1em}h1{font-size:1.4em}"
    ".meta{color:#666;font-size:.9em;margin-bottom:1.5em}";

std::string field_text(const Json& work, const char* key) {
  return work.is_object() ? as_text(work.value(key, Json(""))) : std::string();
}

// One paragraph per line (CR LF read as LF), trimmed of any white space; an empty line keeps its
// place as a no-break space.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The test is <= so that the piece after a last line break counts too: "a\n" has size 2, the
  // second round starts at 2 and adds an empty paragraph, and start becomes 3. Empty text likewise
  // gives one no-break-space paragraph, so the chapter body is never without one.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    const std::string trimmed = text::trim(line);
    if (!out.empty()) out.push_back('\n');
    out += trimmed.empty() ? "<p>&#160;</p>" : "<p>" + xml_escape(trimmed) + "</p>";
    start = end + 1;
  }
  return out;
}

// The extension comes with its dot: ".jpg" gives "image/jpeg" because the subtype is not spelled
// like the extension, and ".png" gives "image/png" by dropping the dot.
std::string cover_media_type(std::string_view ext) {
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "image/" + std::string(ext.empty() ? ext : ext.substr(1));
}

// The documents are written as they will read, one line per line.
// clang-format off
std::string container_xml() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
         "  <rootfiles>\n"
         "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
         "  </rootfiles>\n"
         "</container>\n";
}

// A work without author name gets no dc:creator at all: EPUB readers and epubcheck refuse an
// empty one.
std::string package_opf(const std::string& id, const std::string& title, const std::string& author,
                        std::string_view cover, std::string_view cover_ext) {
  // id, title and author go in as they come and must already be escaped; escaping them again here
  // would show "&amp;" to the reader. The modification time is a constant, so the same record,
  // cover and extension give the same package document on every export.
  std::string opf =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\">\n"
      "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "    <dc:identifier id=\"bookid\">pixiv-" + id + "</dc:identifier>\n"
      "    <dc:title>" + title + "</dc:title>\n" +
      (author.empty() ? std::string() : "    <dc:creator>" + author + "</dc:creator>\n") +
      "    <dc:language>zh</dc:language>\n"
      "    <meta property=\"dcterms:modified\">2020-01-01T00:00:00Z</meta>\n"
      "  </metadata>\n"
      "  <manifest>\n"
      "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
      "    <item id=\"chap\" href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
      "    <item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
  // The manifest names a cover just when novel_epub also adds the image, since both test the same
  // bytes for being empty. An item without its file would make the book invalid.
  if (!cover.empty()) {
    opf += "    <item id=\"cover\" href=\"cover" + xml_escape(cover_ext) + "\" media-type=\"" +
           xml_escape(cover_media_type(cover_ext)) + "\" properties=\"cover-image\"/>\n";
  }
  opf +=
      "  </manifest>\n"
      "  <spine>\n"
      "    <itemref idref=\"chap\"/>\n"
      "  </spine>\n"
      "</package>\n";
  return opf;
}

std::string nav_xhtml(const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
         "<head><meta charset=\"utf-8\"/><title>目录</title></head>\n"
         "<body>\n"
         "<nav epub:type=\"toc\"><ol><li><a href=\"chapter.xhtml\">" + title + "</a></li></ol></nav>\n"
         "</body>\n"
         "</html>\n";
}

// title and author arrive escaped, but text arrives raw, because paragraphs() has to split and
// trim the lines before it escapes them.
std::string chapter_xhtml(const std::string& title, const std::string& author, std::string_view text) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"zh\">\n"
         "<head><meta charset=\"utf-8\"/><title>" + title + "</title>"
         "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>\n"
         "<body>\n"
         "<h1>" + title + "</h1>\n"
         "<div class=\"meta\">" + author + "</div>\n" +
         paragraphs(text) + "\n"
         "</body>\n"
         "</html>\n";
}

// clang-format on

}  // namespace

std::vector<std::string> novel_formats(std::string_view requested) {
  if (requested == "epub") return {"epub"};
  // The text file comes first, so export_novel has it on disk before the EPUB's cover is fetched.
  if (requested == "both") return {"txt", "epub"};
  return {"txt"};
}

// Plain text needs no escaping, so the fields go in raw. An empty title leaves the first line
// blank, unlike the EPUB, which falls back to the id.
std::string novel_txt(const Json& work, std::string_view text) {
  std::string out = field_text(work, "title");
  out += "\n\n作者：" + field_text(work, "user_name");
  out += "\n链接：" + config().pixiv + "/novel/show.php?id=" + field_text(work, "id");
  out += "\n\n";
  out += text;
  out += "\n";
  return out;
}

std::string novel_epub(const Json& work, std::string_view text, std::string_view cover,
                       std::string_view cover_ext) {
  const std::string id = field_text(work, "id");
  std::string title = field_text(work, "title");
  // EPUB requires a title with content, and the navigation link needs visible text too, so the id
  // stands in.
  if (title.empty()) title = id;
  const std::string book_title = xml_escape(title);
  const std::string author = xml_escape(field_text(work, "user_name"));

  // The order matters for the first member: the EPUB container format wants "mimetype" at the
  // front and uncompressed, so that programs can recognise the book from its first bytes.
  std::vector<ZipMember> members = {
      {"mimetype", "application/epub+zip", true},
      {"META-INF/container.xml", container_xml()},
      {"OEBPS/content.opf", package_opf(xml_escape(id), book_title, author, cover, cover_ext)},
      {"OEBPS/nav.xhtml", nav_xhtml(book_title)},
      {"OEBPS/chapter.xhtml", chapter_xhtml(book_title, author, text)},
      {"OEBPS/style.css", std::string(kStyle)},
  };
  // The name must match the href written by package_opf, which is relative to the OEBPS folder:
  // for ".png", "OEBPS/cover.png" here and "cover.png" there.
  if (!cover.empty()) members.push_back({"OEBPS/cover" + std::string(cover_ext), std::string(cover)});
  return zip_in_memory(members);
}

void export_novel(WorkJob& job, const Json& work) {
  const Settings& settings = job.settings();
  TaskRun& run = job.run();
  const std::string id = field_text(work, "id");

  std::string text = field_text(work, "novel_text");
  // Text already carried by the record saves a request.
  if (text.empty()) text = PixivApi(job.client()).novel_text(id, run.abort_check());
  if (text.empty()) {
    run.check();  // a cancelled text request also ends empty
    throw std::runtime_error("小说正文为空或需要登录");
  }
  const auto formats = novel_formats(option_text(job.options(), "novel_format", settings));

  // The cover serves the EPUB only, so it is fetched when a book is about to be written.
  std::optional<std::pair<std::string, std::string>> cover;
  auto get_cover = [&]() -> const std::pair<std::string, std::string>& {
    if (cover) return *cover;
    // Filled before the fetch, so a setting that is off, a missing thumb and a failed fetch all
    // end as an empty image, which novel_epub takes as a book without a cover.
    cover.emplace();
    const std::string thumb = field_text(work, "thumb");
    if (settings.bool_setting("novel_embed_images") && !thumb.empty()) {
      try {
        cover->first = job.client().fetch_image(thumb, job.referer(), run.abort_check());
        cover->second = page_ext(thumb);
      } catch (const PixivError&) {
        run.check();  // a cancelled fetch stops the item; any other failure only loses the cover
        cover->first.clear();
      }
    }
    return *cover;
  };

  // Works on a copy, so the caller's record keeps its own page count while destination() sees a
  // one-page work and is asked for page 0.
  Json single = work;
  single["page_count"] = 1;
  const bool overwrite = task_switch(job.options(), "overwrite");
  for (const auto& format : formats) {
    const fs::path dest = job.destination(single, 0, "." + format);
    // A file kept from an earlier run is still registered, with its size on disk and false as the
    // last argument. A zero-byte file does not count as kept and is written again. With "both" and
    // the text file present, just the EPUB is built.
    if (!overwrite && file_exists_nonempty(dest)) {
      job.register_file(dest, file_size_or_zero(dest), false);
      continue;
    }
    if (dest.has_parent_path()) fileio::make_folders(dest.parent_path());
    std::string bytes;
    if (format == "epub") {
      const auto& [image, ext] = get_cover();
      bytes = novel_epub(work, text, image, ext);
    } else {
      bytes = novel_txt(work, text);
    }
    atomic_write_bytes(dest, bytes, FileAccess::Shared);
    // Registered after the write, so a write that throws leaves no entry for a file that is not
    // there.
    job.register_file(dest, static_cast<std::int64_t>(bytes.size()), true);
  }
}

}  // namespace nimbrel
