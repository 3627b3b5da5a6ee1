#include "store/recovery.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cmath>

#include "platform/utf8_paths.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

bool damaged(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xFF;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}  // namespace

OpenedStore open_store(const fs::path& path, double now) {
  try {
    return {std::make_unique<Store>(path), ""};
  } catch (const SQLite::Exception& e) {
    if (!damaged(e)) throw;
  }
  const std::string suffix = ".broken-" + std::to_string(static_cast<long long>(std::floor(now)));
  fs::path aside = path;
  aside += suffix;
  fs::rename(path, aside);  // a file we cannot move must not be overwritten: the error stands
  // The journal files belong to the damaged database; left in place they would be replayed into
  // the fresh one.
  for (const char* companion : {"-wal", "-shm"}) {
    fs::path from = path;
    from += companion;
    fs::path to = aside;
    to += companion;
    std::error_code ec;
    if (fs::exists(from, ec)) fs::rename(from, to);
  }
  return {std::make_unique<Store>(path), path_text(aside.filename())};
}

}  // namespace nimbrel
