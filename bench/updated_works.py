#!/usr/bin/env python3
"""Updated works on the million-work archive: what the page count and upload date columns cost.

    /usr/bin/python3 bench/updated_works.py ARCHIVE [ROUNDS]

ARCHIVE is an app.db written by `python3 -m tests.fakes.old_archive PATH` (only the documented
tables, no version columns); it is copied, never opened in place. Prints:
  - the server's log lines of the two columns added at its first start on the copy, and the time
    until /api/health answered (the whole migration included);
  - the history lookups of one listing page of 48 works (the statement the store runs for every
    listed work to mark it "updated", and for an author download or a subscription check), as the
    median and the 90th percentile over ROUNDS pages (default 200) of random ids of the archive,
    read with Python's sqlite3 on the migrated copy (an upper bound of the server's own cost).
"""
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOOKUP = ("SELECT page_count, upload_date FROM history WHERE work_id = ? "
          "ORDER BY downloaded_at DESC, rowid DESC LIMIT 1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    archive = Path(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    work = Path(tempfile.mkdtemp(prefix="nimbrel-updated-"))
    try:
        (work / "data").mkdir()
        shutil.copyfile(archive, work / "data/app.db")
        port = free_port()
        env = dict(os.environ, DATA_DIR=str(work / "data"), DOWNLOAD_ROOT=str(work / "dl"), HOST="127.0.0.1",
                   PORT=str(port), PIXIV_ORIGIN="http://127.0.0.1:9", PIXIV_PROXY="http://127.0.0.1:9")
        log = open(work / "server.log", "wb")
        started = time.monotonic()
        server = subprocess.Popen([str(ROOT / "build/bin/nimbrel-server")], env=env, stdout=log, stderr=log)
        try:
            while True:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1)
                    break
                except OSError:
                    time.sleep(0.1)
            print(f"first start until healthy: {time.monotonic() - started:.1f} s")
        finally:
            server.terminate()
            server.wait()
        for line in (work / "server.log").read_text().splitlines():
            if "历史记录增加字段" in line and "完成" in line:
                print(line)

        db = sqlite3.connect(work / "data/app.db")
        ids = [r[0] for r in db.execute("SELECT work_id FROM history ORDER BY random() LIMIT ?", (48 * rounds,))]
        times = []
        for k in range(rounds):
            t = time.perf_counter()
            for work_id in ids[k * 48:(k + 1) * 48]:
                db.execute(LOOKUP, (work_id,)).fetchone()
            times.append((time.perf_counter() - t) * 1000)
        times.sort()
        print(f"history lookups of a 48-work listing: median {statistics.median(times):.2f} ms, "
              f"p90 {times[int(len(times) * 0.9)]:.2f} ms ({rounds} pages)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
