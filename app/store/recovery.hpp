#pragma once
// Opening the store when its file may be damaged. A database that SQLite cannot open as one
// (not a database, or corrupt at its first pages) would stop every start of the server; instead
// it is set aside, kept for the user to rescue, and a fresh database takes its place.
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.hpp"

namespace nimbrel {

struct OpenedStore {
  std::unique_ptr<Store> store;
  // The name the damaged file was given ("app.db.broken-<seconds>"), empty when none was.
  std::string set_aside;
};

// Other failures (no permission, a full disk) are thrown as they are: they say nothing about the
// file's content, and moving a good database aside would lose the user's history.
OpenedStore open_store(const std::filesystem::path& path, double now);

}  // namespace nimbrel
