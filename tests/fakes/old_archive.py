#!/usr/bin/env python3
"""Writes an app.db as an older Nimbrel leaves it: only the documented tables of the store (no
derived index, full-text table, counter or trigger), filled with a large synthetic archive.

    /usr/bin/python3 -m tests.fakes.old_archive PATH [--history N] [--tasks N] [--big-task N] [--seed S]

or `write_archive(path, ...)` from a test.

Defaults: 1,000,000 history rows, 200 tasks of which one holds 10,000 items (the others 50 each).
The rows are deterministic for a seed. History: distinct work ids of 8 or 9 digits, 3 % of the works
saved into a second folder (a second row, as the store's key allows), titles mixing CJK words,
mixed-case ASCII words, digits, "%" and "_" (so that wildcard searches have something to match),
one to three files per row, download times spread over four years.
"""
import argparse
import json
import random
import sqlite3
import sys

# The documented schema, exactly as earlier versions create it.
SCHEMA = """
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued', created_at REAL NOT NULL, started_at REAL, finished_at REAL,
  total INTEGER NOT NULL DEFAULT 0, success INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0, options_json TEXT NOT NULL DEFAULT '{}', error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS items (
  task_id TEXT NOT NULL, work_id TEXT NOT NULL, idx INTEGER NOT NULL DEFAULT 0, title TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL DEFAULT 0, user_id TEXT NOT NULL DEFAULT '', user_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued', path TEXT NOT NULL DEFAULT '', rel_dir TEXT NOT NULL DEFAULT '',
  files_json TEXT NOT NULL DEFAULT '[]', error TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL DEFAULT 0,
  page_count INTEGER NOT NULL DEFAULT 0, downloaded_pages INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0, updated_at REAL NOT NULL DEFAULT 0, PRIMARY KEY (task_id, work_id)
);
CREATE INDEX IF NOT EXISTS idx_items_task ON items (task_id, idx);
CREATE TABLE IF NOT EXISTS history (
  work_id TEXT NOT NULL, task_id TEXT NOT NULL DEFAULT '', kind INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '', rel_dir TEXT NOT NULL DEFAULT '', files_json TEXT NOT NULL DEFAULT '[]',
  size INTEGER NOT NULL DEFAULT 0, downloaded_at REAL NOT NULL, PRIMARY KEY (work_id, rel_dir)
);
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', uid TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1, interval_minutes INTEGER NOT NULL DEFAULT 60, last_check REAL,
  next_check REAL, path TEXT NOT NULL DEFAULT '', naming_rule TEXT NOT NULL DEFAULT '',
  filters_json TEXT NOT NULL DEFAULT '{}', options_json TEXT NOT NULL DEFAULT '{}', created_at REAL NOT NULL,
  last_status TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', new_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS applog (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL, level TEXT NOT NULL DEFAULT 'info',
  message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_applog_ts ON applog (ts);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');
"""

CJK_WORDS = ["初音ミク", "風景", "少女", "夏の空", "猫", "星空", "桜", "魔法少女", "東方", "原神", "海", "夜景",
             "落書き", "まとめ", "練習", "東京", "雨", "花火", "天使", "龍", "月", "森の中", "オリジナル", "青春"]
ASCII_WORDS = ["Sketch", "sketch", "DAILY", "Fanart", "fanart", "Commission", "OC", "Miku", "WIP", "log",
               "Summer", "winter", "Night", "ref", "Study", "100%", "v2_final", "A_B", "Part", "cat"]
STATUSES = ["completed", "completed", "completed", "partial", "failed", "cancelled", "interrupted"]


def title(rng):
    words = [rng.choice(CJK_WORDS if rng.random() < 0.6 else ASCII_WORDS) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.3:
        words.append(str(rng.randint(1, 999)))
    return " ".join(words)


def history_rows(rng, count, start, span):
    ids = rng.sample(range(10_000_000, 130_000_000), count)
    made = 0
    for n, work in enumerate(ids):
        if made >= count:
            return
        user = rng.randint(1, 500_000)
        name = title(rng)
        pages = rng.choice((1, 1, 1, 2, 3))
        folders = [f"user_{user}"] + ([f"collection/{user % 97}"] if rng.random() < 0.03 else [])
        for folder in folders:
            if made >= count:
                return
            files = [f"{folder}/{work}_p{p}.jpg" for p in range(pages)]
            at = start + span * (made / count) + rng.random()
            yield (str(work), f"task{rng.randint(0, 199):03d}", rng.choice((0, 0, 0, 1, 2)), name, folder,
                   json.dumps(files, ensure_ascii=False), rng.randint(50_000, 5_000_000), at)
            made += 1


def write_archive(path, history=1_000_000, tasks=200, big_task=10_000, seed=12):
    """Creates the file at `path` (which must not hold an archive yet) and fills it."""
    args = argparse.Namespace(path=str(path), history=history, tasks=tasks, big_task=big_task, seed=seed)
    rng = random.Random(args.seed)
    db = sqlite3.connect(args.path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.executescript(SCHEMA)
    start = 1_600_000_000.0
    span = 4 * 365 * 86400.0
    with db:
        db.executemany("INSERT INTO history VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       history_rows(rng, args.history, start, span))
        for t in range(args.tasks):
            task_id = f"task{t:03d}"
            n_items = args.big_task if t == 0 else min(50, args.big_task)
            created = start + span * t / max(1, args.tasks)
            status = rng.choice(STATUSES)
            db.execute("INSERT INTO tasks (id, name, source, status, created_at, started_at, finished_at, total, "
                       "options_json) VALUES (?, ?, 'manual', ?, ?, ?, ?, ?, ?)",
                       (task_id, f"下载 {n_items} 个作品", status, created, created + 1, created + 60, n_items,
                        json.dumps({"subdir": "", "threads": 3}, ensure_ascii=False)))
            base = 200_000_000 + t * 100_000
            db.executemany(
                "INSERT INTO items (task_id, work_id, idx, title, kind, user_id, user_name, status, rel_dir, "
                "files_json, bytes, page_count, downloaded_pages, updated_at) "
                "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 1, 1, ?)",
                ((task_id, str(base + i), i, title(rng), str(rng.randint(1, 500_000)), "作者",
                  rng.choice(("success", "success", "success", "failed", "skipped")), f"user_{i}",
                  json.dumps([f"user_{i}/{base + i}_p0.jpg"]), rng.randint(50_000, 5_000_000), created + i)
                 for i in range(n_items)))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--history", type=int, default=1_000_000)
    parser.add_argument("--tasks", type=int, default=200)
    parser.add_argument("--big-task", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=12)
    args = parser.parse_args()
    write_archive(args.path, args.history, args.tasks, args.big_task, args.seed)
    print(f"{args.path}: {args.history} history rows, {args.tasks} tasks", file=sys.stderr)


if __name__ == "__main__":
    main()
