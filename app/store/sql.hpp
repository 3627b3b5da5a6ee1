#pragma once
// Thin layer between JSON values and SQLite statements, used only inside the store. Every value
// reaches SQL as a bound parameter; column names come from fixed lists in the store's code.
#include <SQLiteCpp/SQLiteCpp.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace nimbrel::sql {

using Params = std::vector<Json>;

// Prepared statements of one connection, kept for reuse: preparing (parsing and planning) cost
// more than running the small statements the store issues for every downloaded file. While a
// StatementCache::Use is alive on a thread, the functions below take their statements for that
// connection from the cache; elsewhere they prepare a statement per call. The cache must be
// destroyed before its connection is closed.
class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Makes the cache current on this thread for its lifetime (nesting restores the outer one).
  class Use {
   public:
    explicit Use(StatementCache* cache);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    StatementCache* previous_;
  };

 private:
  friend class Lease;
  struct Entry;
  SQLite::Database& db_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// Binds a JSON value the way SQLite stores it: null, INTEGER (booleans as 1/0), REAL or TEXT.
// Objects and arrays are bound as their compact JSON text rather than refused.
void bind_value(SQLite::Statement& statement, int index, const Json& value);

// Runs a statement and returns the rows as objects keyed by column name, in select order.
std::vector<Json> query(SQLite::Database& db, const std::string& sql, const Params& params = {});

// The first row of a query, or null when there is none.
Json query_one(SQLite::Database& db, const std::string& sql, const Params& params = {});

// The first column of the first row, or null when there is no row.
Json query_value(SQLite::Database& db, const std::string& sql, const Params& params = {});

// Runs a statement without result rows and returns the number of rows it changed.
int execute(SQLite::Database& db, const std::string& sql, const Params& params = {});

struct Assignment {
  std::string_view column;
  Json value;
};

// The fields whose names are in `columns`, in the order of `columns`; other names are dropped.
std::vector<Assignment> pick(const Json& fields, std::initializer_list<std::string_view> columns);

// "UPDATE table SET a = ?, b = ? WHERE <where>" with the assignments' values bound first and
// `where_params` after them. Does nothing when there is no assignment.
int update(SQLite::Database& db, std::string_view table, const std::vector<Assignment>& assignments,
           std::string_view where, const Params& where_params);

// "SELECT <columns> <rest>", the columns coming from the fixed lists of the schema.
std::string select(std::string_view columns, std::string_view rest);

// "?, ?, ?" for an IN list of `count` parameters.
std::string placeholders(std::size_t count);

}  // namespace nimbrel::sql
