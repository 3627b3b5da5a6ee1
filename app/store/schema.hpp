#pragma once
// The database layout. There is no schema version: every table and index is created if missing
// each time the store opens, so this text must stay compatible with files written by earlier runs.
#include <string_view>

namespace nimbrel::schema {

inline constexpr std::string_view kCreate = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued',
  created_at REAL NOT NULL,
  started_at REAL,
  finished_at REAL,
  total INTEGER NOT NULL DEFAULT 0,
  success INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  options_json TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS items (
  task_id TEXT NOT NULL,
  work_id TEXT NOT NULL,
  idx INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL DEFAULT 0,
  user_id TEXT NOT NULL DEFAULT '',
  user_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued',
  path TEXT NOT NULL DEFAULT '',
  rel_dir TEXT NOT NULL DEFAULT '',
  files_json TEXT NOT NULL DEFAULT '[]',
  error TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  page_count INTEGER NOT NULL DEFAULT 0,
  downloaded_pages INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (task_id, work_id)
);
CREATE INDEX IF NOT EXISTS idx_items_task ON items (task_id, idx);
CREATE TABLE IF NOT EXISTS history (
  work_id TEXT NOT NULL,
  task_id TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  rel_dir TEXT NOT NULL DEFAULT '',
  files_json TEXT NOT NULL DEFAULT '[]',
  size INTEGER NOT NULL DEFAULT 0,
  downloaded_at REAL NOT NULL,
  PRIMARY KEY (work_id, rel_dir)
);
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  uid TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  interval_minutes INTEGER NOT NULL DEFAULT 60,
  last_check REAL,
  next_check REAL,
  path TEXT NOT NULL DEFAULT '',
  naming_rule TEXT NOT NULL DEFAULT '',
  filters_json TEXT NOT NULL DEFAULT '{}',
  options_json TEXT NOT NULL DEFAULT '{}',
  created_at REAL NOT NULL,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  new_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS applog (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  level TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_applog_ts ON applog (ts);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
)sql";

// The history's page_count and upload_date (NULL = not known) are added by store/derived.cpp, to
// new and older files alike, so the table above stays as every version created it.

// Select lists in table order: records keep the column order of their table, so they are named
// here rather than taken from "SELECT *" of whatever file happens to be open.
inline constexpr std::string_view kTaskColumns =
    "id, name, source, status, created_at, started_at, finished_at, total, success, failed, skipped, "
    "options_json, error";
inline constexpr std::string_view kItemColumns =
    "task_id, work_id, idx, title, kind, user_id, user_name, status, path, rel_dir, files_json, error, "
    "bytes, page_count, downloaded_pages, skipped, updated_at";
inline constexpr std::string_view kHistoryColumns =
    "work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at, page_count, upload_date";
inline constexpr std::string_view kSubscriptionColumns =
    "id, name, uid, enabled, interval_minutes, last_check, next_check, path, naming_rule, filters_json, "
    "options_json, created_at, last_status, last_error, new_count";
inline constexpr std::string_view kLogColumns = "id, ts, level, message";

}  // namespace nimbrel::schema
