#!/usr/bin/env python3
"""Import of an existing archive: 1,000,000 files laid out like a real download folder, brought
into the history by nimbrel-server's import job (POST /api/history/import).

    /usr/bin/python3 bench/import_archive.py [--files N] [--keep]

The tree (in $TMPDIR/nimbrel-import-<N>, made once and kept with --keep) holds, in equal parts:
files in pixiv's own names ("old/<year>/<month>/<id>_p<n>.jpg", works of 1-4 pages, ugoira as
"<id>_ugoira1920x1080.zip", about 1,000 files a folder) and files named by the default naming rule
("pixiv/<user>-<uid>/<id>[_p<n>]-<title>.<ext>" with a ".json" beside every fifth work, about 200
files an author), plus 1 % of files that name no work. A server (HOST 127.0.0.1, a free port, its
own DATA_DIR, DOWNLOAD_ROOT the tree) then runs a dry run, the import, and the import again (all
known); for each: wall time from the POST to the job's end (polled every 50 ms), the job's counts,
the server's CPU time, the load average, and the server's VmHWM (peak resident memory, /proc/<pid>/status) and VmRSS after it.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def touch(path: str) -> None:
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


def make_tree(top: Path, files: int) -> dict:
    """Writes the tree; returns how many works and files of each kind it holds."""
    half = files // 2
    junk = files // 100
    made = {"pixiv_files": 0, "rule_files": 0, "junk_files": 0, "works": 0}
    wid = 10_000_000
    folder, in_folder = None, 0
    while made["pixiv_files"] < half - junk // 2:
        if folder is None or in_folder >= 1000:
            n = made["pixiv_files"] // 1000
            folder = top / "old" / str(2010 + n % 15) / f"{n:04d}"
            folder.mkdir(parents=True, exist_ok=True)
            in_folder = 0
        wid += 1
        made["works"] += 1
        if wid % 25 == 0:
            names = [f"{wid}_ugoira1920x1080.zip"]
        else:
            names = [f"{wid}_p{p}.jpg" for p in range(1 + wid % 4)]
        for name in names:
            touch(f"{folder}/{name}")
        made["pixiv_files"] += len(names)
        in_folder += len(names)
    folder, in_folder, author = None, 0, 0
    while made["rule_files"] < half - junk // 2:
        if folder is None or in_folder >= 200:
            author += 1
            folder = top / "pixiv" / f"作者{author}-{1000 + author}"
            folder.mkdir(parents=True, exist_ok=True)
            in_folder = 0
        wid += 1
        made["works"] += 1
        title = f"作品标题 {wid % 997}"
        pages = 1 + wid % 3
        names = [f"{wid}-{title}.png"] if pages == 1 else [f"{wid}_p{p}-{title}.jpg" for p in range(pages)]
        if wid % 5 == 0:
            names.append(f"{wid}-{title}.json" if pages == 1 else f"{wid}_p0-{title}.json")
        for name in names:
            touch(f"{folder}/{name}")
        made["rule_files"] += len(names)
        in_folder += len(names)
    misc = top / "misc"
    misc.mkdir(exist_ok=True)
    for n in range(junk):
        touch(f"{misc}/note {n}.txt")
    made["junk_files"] = junk
    return made


def api(base: str, path: str, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method="GET" if body is None else "POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def memory(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            out[key] = int(value.split()[0]) / 1024
    return out


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of the process so far: on a shared machine the wall time says
    more about the neighbours than about the import."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_job(base: str, pid: int, dry_run: bool) -> dict:
    cpu = cpu_seconds(pid)
    start = time.monotonic()
    api(base, "/api/history/import", {"folder": "", "dry_run": dry_run})
    while True:
        job = api(base, "/api/history/import")["job"]
        if job["status"] != "running":
            break
        time.sleep(0.05)
    job["wall_s"] = time.monotonic() - start
    job["cpu_s"] = cpu_seconds(pid) - cpu
    job.update(memory(pid))
    return job


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1_000_000)
    ap.add_argument("--keep", action="store_true", help="keep the tree for the next run")
    args = ap.parse_args()
    server = ROOT / "build" / "bin" / "nimbrel-server"
    if not server.exists():
        print(f"{server} not found; build first", file=sys.stderr)
        return 2

    top = Path(tempfile.gettempdir()) / f"nimbrel-import-{args.files}"
    stamp = top.with_name(top.name + ".json")
    if stamp.exists():
        made = json.loads(stamp.read_text())
        print(f"== reusing {top}")
    else:
        shutil.rmtree(top, ignore_errors=True)
        top.mkdir(parents=True)
        t = time.monotonic()
        made = make_tree(top, args.files)
        stamp.write_text(json.dumps(made))
        print(f"== wrote {top} in {time.monotonic() - t:.1f} s")
    print("== tree:", json.dumps(made))

    data = Path(tempfile.mkdtemp(prefix="nimbrel-import-data-"))
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("PIXIV_PROXY", "HTTPS_PROXY", "HTTP_PROXY")}
    env.update(DATA_DIR=str(data), DOWNLOAD_ROOT=str(top), HOST="127.0.0.1", PORT=str(port))
    proc = subprocess.Popen([str(server)], env=env, cwd=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                api(base, "/api/health")
                break
            except OSError:
                time.sleep(0.05)
        print("== idle:", json.dumps(memory(proc.pid)))
        for label, dry in (("dry run", True), ("import", False), ("import again", False)):
            job = run_job(base, proc.pid, dry)
            keys = ("status", "files", "folders", "works", "known", "added", "unrecognised")
            print(f"== {label}: {job['wall_s']:.1f} s wall, {job['cpu_s']:.1f} s CPU, load {os.getloadavg()[0]:.1f}, VmHWM {job['VmHWM']:.1f} MiB, VmRSS {job['VmRSS']:.1f} MiB,",
                  json.dumps({k: job[k] for k in keys}))
        print(f"== app.db: {(data / 'app.db').stat().st_size / 2**20:.0f} MiB")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(data, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
            stamp.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
