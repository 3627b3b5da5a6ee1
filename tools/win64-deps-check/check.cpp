// Each library of the Windows prefix used once; exits non-zero when anything is wrong.
#include <SQLiteCpp/SQLiteCpp.h>
#include <curl/curl.h>
// exiv2 0.27 hands its objects out in std::auto_ptr, deprecated since C++11.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <fmt/format.h>
#include <httplib.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <thread>

namespace {

// Shared by all the checks. Only expect raises it and main reads it last, so one failed check does
// not keep the later ones from running.
int failures = 0;

void expect(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

void check_sqlite() {
  // The return value is the threading mode SQLite was built with: 1 is serialized, 2 is
  // multi-thread and 0 has no mutexes. OPEN_NOMUTEX below applies to one connection and does not
  // change it.
  expect(sqlite3_threadsafe() == 1, "sqlite is threadsafe (serialized by default)");
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
  db.exec("CREATE VIRTUAL TABLE t USING fts5(title, tokenize='trigram', detail='none')");
  db.exec("INSERT INTO t (title) VALUES ('夜空の星たち'), ('nimbrel downloads')");
  SQLite::Statement q(db, "SELECT title FROM t WHERE t MATCH ?");
  // The inner double quotes make this an FTS5 string. Its three characters form exactly one
  // trigram, which matters because detail='none' stores no positions: a fourth character would
  // give a two-token phrase, which such a table rejects.
  q.bind(1, "\"空の星\"");
  expect(q.executeStep() && q.getColumn(0).getString() == "夜空の星たち", "sqlite FTS5 trigram match");
  SQLite::Statement origin(db, "SELECT title FROM t");
  // The origin name is known once the statement is prepared, so no step is needed.
  expect(std::string(origin.getColumnOriginName(0)) == "title", "sqlite column metadata");
}

void check_zip() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over one reference and zip_close drops it. This extra one keeps the buffer
  // alive so the finished bytes can be read, and zip_source_free below releases it.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  static const char text[] = "hello from libzip, hello from libzip, hello from libzip";
  // The final 0 leaves ownership of the text here. libzip reads it only during zip_close, so it
  // must last until then.
  zip_source_t* file = zip_source_buffer(archive, text, sizeof text - 1, 0);
  // zip_file_add returns the new entry's index, 0 for the first. zip_close is what writes the
  // archive into the buffer, so it has to come before the reading.
  bool ok = archive != nullptr && zip_file_add(archive, "hello.txt", file, ZIP_FL_ENC_UTF_8) == 0 &&
            zip_close(archive) == 0;
  std::string bytes;
  if (ok && zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  // An archive with no entries is 22 bytes long, just the end record. If an earlier step fails,
  // bytes stays empty and this fails too.
  expect(bytes.size() > 22 && bytes.compare(0, 2, "PK") == 0,
         fmt::format("libzip archive in memory ({} bytes)", bytes.size()));
}

void check_curl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool schannel = info->ssl_version != nullptr && std::strstr(info->ssl_version, "Schannel") != nullptr;
  expect(schannel && (info->features & CURL_VERSION_SSL),
         fmt::format("curl {} TLS {}", info->version, info->ssl_version));
  expect((info->features & CURL_VERSION_IDN) != 0, "curl IDN (WinIDN)");
  expect(info->libz_version != nullptr,
         fmt::format("curl zlib {}", info->libz_version ? info->libz_version : "-"));
}

// XMP into a PNG in memory and back out, as the server writes it: exiv2, its XMP toolkit and expat.
void check_exiv2() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
      0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
      0xcf, 0xc0, 0x00, 0x44, 0x60, 0xe2, 0x3f, 0x03, 0x00, 0x1d, 0xf0, 0x03, 0xfd, 0xa0, 0x33,
      0x09, 0x89, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // Mixes non-ASCII text with & and <, which must be escaped in the XMP packet and restored on
  // reading.
  const std::string title = "夏の海 & <波>";
  std::string read_back;
  try {
    Exiv2::XmpParser::initialize();
    // The prefix must be registered before a key such as Xmp.nimbrel.workId is used, or exiv2
    // throws.
    Exiv2::XmpProperties::registerNs("https://nimbrel.invalid/ns/pixiv/1.0/", "nimbrel");
    auto image = Exiv2::ImageFactory::open(png, sizeof png);
    image->readMetadata();
    Exiv2::LangAltValue value;
    value.value_["x-default"] = title;
    image->xmpData().add(Exiv2::XmpKey("Xmp.dc.title"), &value);
    image->xmpData()["Xmp.nimbrel.workId"] = "110000001";
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf bytes = io.read(static_cast<long>(io.size()));
    // The image reads straight from this memory, so bytes must outlive it.
    auto again = Exiv2::ImageFactory::open(bytes.pData_, bytes.size_);
    again->readMetadata();
    // toString(0) gives the bare x-default text, without the language qualifier that plain
    // toString() adds.
    read_back = again->xmpData()["Xmp.dc.title"].toString(0) + "|" +
                again->xmpData()["Xmp.nimbrel.workId"].toString();
  } catch (const std::exception& e) {
    // The exception text cannot equal the expected string, so the check fails and prints the
    // cause.
    read_back = std::string("exception: ") + e.what();
  }
  expect(read_back == title + "|110000001",
         fmt::format("exiv2 {} writes and reads XMP in a PNG ({})", Exiv2::versionString(), read_back));
}

void check_httplib_server() {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  // Binding before the thread starts makes the port known to the client.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread run([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  const auto reply = client.Get("/");
  // listen_after_bind blocks its thread until stop, so join has to come second.
  server.stop();
  run.join();
  expect(reply && reply->body == "hi",
         fmt::format("cpp-httplib {} serves on port {}", CPPHTTPLIB_VERSION, port));
}

}  // namespace

int main() {
  check_sqlite();
  // 3.14 is four characters, so width 6 puts two spaces in front.
  expect(fmt::format("{:>6.2f}|{}", 3.14159, "fmt") == "  3.14|fmt", "fmt::format");
  // The letter e followed by U+0301 composes to the single U+00E9, which is C3 A9 in UTF-8. The
  // result is allocated with malloc, hence the free below.
  auto* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>("e\xCC\x81"));
  expect(nfc != nullptr && std::strcmp(reinterpret_cast<char*>(nfc), "\xC3\xA9") == 0, "utf8proc NFC");
  std::free(nfc);
  check_zip();
  check_curl();
  check_exiv2();
  check_httplib_server();
  return failures == 0 ? 0 : 1;
}
