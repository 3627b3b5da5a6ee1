/*
 * Runs SQL text with JSON values as parameters and turns result rows back into JSON. Each function
 * that runs a statement takes it through a Lease, binds its parameters, steps it, and gives it
 * back when the Lease goes out of scope. A Lease looks at a per-thread pointer, set by
 * StatementCache::Use, to decide between a kept statement and one prepared for the call, so
 * callers pass no cache.
 */
#include "store/sql.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace nimbrel::sql {

struct StatementCache::Entry {
  SQLite::Statement statement;
  bool in_use = false;
};

namespace {

thread_local StatementCache* current_cache = nullptr;

}  // namespace

StatementCache::StatementCache(SQLite::Database& db) : db_(db) {}
// Defined here because destroying entries_ needs the complete Entry, which the header only
// declares.
StatementCache::~StatementCache() = default;

// Passing null turns caching off for the scope. Uses must end in reverse order of their start, or
// a stale pointer becomes current again.
StatementCache::Use::Use(StatementCache* cache) : previous_(current_cache) { current_cache = cache; }
StatementCache::Use::~Use() { current_cache = previous_; }

// A statement for one call: the cached one when the current cache belongs to `db` and the
// statement is not already in use further up the stack, else a freshly prepared one. Either way
// it comes back reset with no bindings, and is reset again when the lease ends, so that a
// half-read SELECT never keeps its read snapshot open.
class Lease {
 public:
  Lease(SQLite::Database& db, const std::string& sql) {
    StatementCache* cache = current_cache;
    if (cache != nullptr && &cache->db_ == &db) {
      auto& slot = cache->entries_[sql];
      // If preparing throws, the slot stays empty and the next call with this text tries again.
      if (!slot)
        slot = std::make_unique<StatementCache::Entry>(StatementCache::Entry{SQLite::Statement(db, sql)});
      if (!slot->in_use) {
        // The entry lives behind a unique_ptr, so this pointer survives a rehash when a nested
        // call adds another text.
        entry_ = slot.get();
        entry_->in_use = true;
        // A reset keeps old bindings; without this, a parameter the caller leaves unbound would
        // carry the previous call's value.
        entry_->statement.clearBindings();
        return;
      }
    }
    own_.emplace(db, sql);
  }
  ~Lease() {
    if (entry_ != nullptr) {
      (void)entry_->statement.tryReset();
      entry_->in_use = false;
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  SQLite::Statement& operator*() { return entry_ != nullptr ? entry_->statement : *own_; }

 private:
  StatementCache::Entry* entry_ = nullptr;
  std::optional<SQLite::Statement> own_;
};

namespace {

Json column_value(const SQLite::Column& column) {
  // SQLiteCpp's type constants are not constexpr, hence no switch.
  if (column.isInteger()) return static_cast<long long>(column.getInt64());
  if (column.isFloat()) return column.getDouble();
  if (column.isNull()) return nullptr;
  return column.getString();  // TEXT, and BLOB as its raw bytes
}

void bind_all(SQLite::Statement& statement, const Params& params) {
  int index = 1;
  for (const auto& value : params) bind_value(statement, index++, value);
}

}  // namespace

void bind_value(SQLite::Statement& statement, int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      statement.bind(index);
      break;
    case Json::value_t::boolean:
      statement.bind(index, value.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      statement.bind(index, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      // SQLite integers are signed 64-bit; larger values can only be kept approximately.
      auto u = value.get<std::uint64_t>();
      // 9223372036854775807 still binds as an integer; one more takes the double branch.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        statement.bind(index, static_cast<std::int64_t>(u));
      } else {
        statement.bind(index, static_cast<double>(u));
      }
      break;
    }
    case Json::value_t::number_float:
      statement.bind(index, value.get<double>());
      break;
    case Json::value_t::string:
      statement.bind(index, value.get_ref<const std::string&>());
      break;
    default:
      statement.bind(index, dump_compact(value));
      break;
  }
}

std::vector<Json> query(SQLite::Database& db, const std::string& sql, const Params& params) {
  Lease lease(db, sql);
  SQLite::Statement& statement = *lease;
  bind_all(statement, params);
  const int count = statement.getColumnCount();
  std::vector<std::string> names;
  names.reserve(count);
  for (int i = 0; i < count; ++i) names.emplace_back(statement.getColumnName(i));

  std::vector<Json> rows;
  while (statement.executeStep()) {
    Json row = Json::object();
    // Two result columns with the same name share one key and the later one wins, so joins and
    // expressions need distinct aliases.
    for (int i = 0; i < count; ++i) row[names[i]] = column_value(statement.getColumn(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the whole result before keeping the first row, so a query that can match many rows needs
// its own LIMIT 1.
Json query_one(SQLite::Database& db, const std::string& sql, const Params& params) {
  auto rows = query(db, sql, params);
  return rows.empty() ? Json() : std::move(rows.front());
}

Json query_value(SQLite::Database& db, const std::string& sql, const Params& params) {
  Lease lease(db, sql);
  SQLite::Statement& statement = *lease;
  bind_all(statement, params);
  // Steps once only; the Lease resets the statement even with rows still unread. A stored NULL and
  // a missing row look the same to the caller.
  if (!statement.executeStep()) return nullptr;
  return column_value(statement.getColumn(0));
}

int execute(SQLite::Database& db, const std::string& sql, const Params& params) {
  Lease lease(db, sql);
  SQLite::Statement& statement = *lease;
  bind_all(statement, params);
  return statement.exec();
}

std::vector<Assignment> pick(const Json& fields, std::initializer_list<std::string_view> columns) {
  std::vector<Assignment> picked;
  if (!fields.is_object()) return picked;
  for (auto column : columns) {
    auto it = fields.find(std::string(column));
    // A field present with null is picked and will set the column to NULL; an absent field leaves
    // the column alone.
    if (it != fields.end()) picked.push_back({column, *it});
  }
  return picked;
}

int update(SQLite::Database& db, std::string_view table, const std::vector<Assignment>& assignments,
           std::string_view where, const Params& where_params) {
  // Without this the text would read SET WHERE, which SQLite rejects.
  if (assignments.empty()) return 0;
  std::string sql = "UPDATE ";
  sql.append(table).append(" SET ");
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) sql.append(", ");
    sql.append(assignments[i].column).append(" = ?");
  }
  sql.append(" WHERE ").append(where);

  Lease lease(db, sql);
  SQLite::Statement& statement = *lease;
  // One index runs through both lists: with two assignments, the first where value is parameter 3.
  int index = 1;
  for (const auto& assignment : assignments) bind_value(statement, index++, assignment.value);
  for (const auto& value : where_params) bind_value(statement, index++, value);
  return statement.exec();
}

std::string select(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql.append(columns).append(" ").append(rest);
  return sql;
}

// Zero gives an empty string. Each count makes a different SQL text and so a separate cached
// statement.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "?" : ", ?");
  return out;
}

}  // namespace nimbrel::sql
