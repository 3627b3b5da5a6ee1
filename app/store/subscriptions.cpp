// Follow subscriptions: authors checked on a timer for new works.
#include <SQLiteCpp/SQLiteCpp.h>

#include "core/errors.hpp"
#include "core/values.hpp"
#include "store/records.hpp"
#include "store/schema.hpp"
#include "store/sql.hpp"
#include "store/store.hpp"

namespace nimbrel {
namespace {

// Used by add_subscription when the interval it is given converts to 0.
constexpr long long kDefaultIntervalMinutes = 60;

// Decodes each row in place, so the order of the query is kept. Callers run it after read() has
// returned, which keeps the decoding outside the store lock.
std::vector<Json> to_subscriptions(std::vector<Json> rows) {
  for (auto& row : rows) row = records::subscription(std::move(row));
  return rows;
}

}  // namespace

// The id is checked and all values are converted before the lock is taken, so a bad record throws
// without opening a transaction. The row is then read back in a second, separate lock hold; if
// another thread deletes it in between, the result is an empty object.
Json Store::add_subscription(const Json& sub) {
  if (!sub.is_object() || !sub.contains("id") || sub["id"].is_null()) {
    throw ValueError("subscription without an id");
  }
  // A missing key reads as null, so the optional fields below need no contains() checks of their
  // own.
  auto field = [&](const char* key) { return sub.value(key, Json()); };
  const std::string id = as_text(sub["id"]);
  long long interval = to_int(field("interval_minutes"));
  if (interval == 0) interval = kDefaultIntervalMinutes;
  // Absent means enabled; a value that is present, even null, is judged by truthy().
  const bool enabled = !sub.contains("enabled") || truthy(sub["enabled"]);

  // Parameters are bound by position, so these fifteen values must stay in the order of the column
  // list below. next_check is passed on without conversion because null has a meaning of its own
  // there: due at once.
  sql::Params values = {id,
                        as_text(field("name")),
                        as_text(field("uid")),
                        enabled ? 1 : 0,
                        interval,
                        field("last_check"),
                        field("next_check"),
                        as_text(field("path")),
                        as_text(field("naming_rule")),
                        records::encode_object(field("filters")),
                        records::encode_object(field("options")),
                        now_ts(),
                        as_text(field("last_status")),
                        as_text(field("last_error")),
                        to_int(field("new_count"))};
  write([&](SQLite::Database& db) {
    sql::execute(
        db,
        "INSERT INTO subscriptions (id, name, uid, enabled, interval_minutes, last_check, next_check, "
        "path, naming_rule, filters_json, options_json, created_at, last_status, last_error, new_count) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
  });
  return get_subscription(id).value_or(Json::object());
}

void Store::update_subscription(const std::string& sub_id, const Json& fields) {
  auto assignments = sql::pick(fields, {"name", "uid", "interval_minutes", "last_check", "next_check", "path",
                                        "naming_rule", "last_status", "last_error", "new_count"});
  // These three cannot go through pick(): enabled is stored as 0 or 1, and filters and options are
  // stored as text in columns with other names.
  if (fields.is_object()) {
    if (fields.contains("enabled")) assignments.push_back({"enabled", truthy(fields["enabled"]) ? 1 : 0});
    if (fields.contains("filters"))
      assignments.push_back({"filters_json", records::encode_object(fields["filters"])});
    if (fields.contains("options"))
      assignments.push_back({"options_json", records::encode_object(fields["options"])});
  }
  if (assignments.empty()) return;
  write([&](SQLite::Database& db) { sql::update(db, "subscriptions", assignments, "id = ?", {sub_id}); });
}

std::optional<Json> Store::get_subscription(const std::string& sub_id) const {
  Json row;
  read([&](SQLite::Database& db) {
    row = sql::query_one(db, sql::select(schema::kSubscriptionColumns, "FROM subscriptions WHERE id = ?"),
                         {sub_id});
  });
  if (row.is_null()) return std::nullopt;
  return records::subscription(std::move(row));
}

// rowid breaks ties of equal creation times, so the order does not change between calls.
std::vector<Json> Store::list_subscriptions() const {
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    rows = sql::query(
        db, sql::select(schema::kSubscriptionColumns, "FROM subscriptions ORDER BY created_at, rowid"));
  });
  return to_subscriptions(std::move(rows));
}

// With `at` = 1000, enabled rows whose next_check is null, 400 and 1000 come back in that order,
// while one at 1001 is not due yet.
std::vector<Json> Store::due_subscriptions(std::optional<double> at) const {
  const double when = at.value_or(now_ts());
  std::vector<Json> rows;
  read([&](SQLite::Database& db) {
    // A never-scheduled subscription (next_check null) is the most overdue of all.
    rows = sql::query(
        db,
        sql::select(schema::kSubscriptionColumns,
                    "FROM subscriptions WHERE enabled != 0 AND (next_check IS NULL OR next_check <= ?) "
                    "ORDER BY next_check ASC NULLS FIRST"),
        {when});
  });
  return to_subscriptions(std::move(rows));
}

void Store::delete_subscription(const std::string& sub_id) {
  write([&](SQLite::Database& db) { sql::execute(db, "DELETE FROM subscriptions WHERE id = ?", {sub_id}); });
}

}  // namespace nimbrel
