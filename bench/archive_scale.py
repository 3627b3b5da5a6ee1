#!/usr/bin/env python3
"""Measures one running nimbrel-server that holds a large archive (bench/archive_scale.sh starts it).

    archive_scale.py BASE_URL PID [--rounds N] [--grid FAKE_IMAGE_URLS_FILE]

Every figure is the median of N rounds (after one warm-up) of one request over a kept-alive
connection opened before the clock runs, timed from sending the request to having read the whole
reply. Prints one JSON object: figure name -> {median_ms, min_ms, max_ms, bytes, status}, plus the
server's resident memory after all of it, and, with --grid, the cold grid: the thumbnails of the
given image URLs fetched over 6 connections at once (wall time of all of them).
"""
import argparse
import http.client
import json
import statistics
import sys
import threading
import time
from urllib.parse import quote, urlsplit


def connect(base):
    split = urlsplit(base)
    return http.client.HTTPConnection(split.hostname, split.port, timeout=120)


def timed(conn, path, headers=None):
    start = time.perf_counter()
    conn.request("GET", path, headers=headers or {})
    reply = conn.getresponse()
    body = reply.read()
    took = (time.perf_counter() - start) * 1000
    return took, reply, body


def measure(conn, path, rounds, headers=None):
    timed(conn, path, headers)  # warm-up
    times, last = [], None
    for _ in range(rounds):
        took, reply, body = timed(conn, path, headers)
        times.append(took)
        last = (reply, body)
    reply, body = last
    return {"median_ms": round(statistics.median(times), 2), "min_ms": round(min(times), 2),
            "max_ms": round(max(times), 2), "bytes": len(body), "status": reply.status}


def rss_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(value.split()[0])
    return values


def cold_grid(base, urls, connections=6):
    """All thumbnails over `connections` kept-alive connections at once; wall time in ms."""
    queue = list(enumerate(urls))
    lock = threading.Lock()
    statuses = [0] * len(urls)
    conns = [connect(base) for _ in range(connections)]
    for c in conns:
        c.connect()

    def worker(conn):
        while True:
            with lock:
                if not queue:
                    return
                i, url = queue.pop(0)
            conn.request("GET", "/api/thumb?url=" + quote(url, safe=""))
            reply = conn.getresponse()
            reply.read()
            statuses[i] = reply.status

    threads = [threading.Thread(target=worker, args=(c,)) for c in conns]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = (time.perf_counter() - start) * 1000
    return {"wall_ms": round(took, 1), "images": len(urls), "connections": connections,
            "non_200": sum(1 for s in statuses if s != 200)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("pid", type=int)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--grid")
    parser.add_argument("--queries", required=True, help="JSON file: figure name -> search text")
    args = parser.parse_args()
    conn = connect(args.base)
    conn.connect()
    out = {}
    r = args.rounds

    total = json.loads(timed(conn, "/api/history?limit=1")[2])["total"]
    out["history_rows"] = total
    out["history first page (100)"] = measure(conn, "/api/history?limit=100", r)
    out["history middle page (offset total/2)"] = measure(conn, f"/api/history?limit=100&offset={total // 2}", r)
    out["history deep page (offset total-100)"] = measure(conn, f"/api/history?limit=100&offset={total - 100}", r)
    out["history page at offset 250,000"] = measure(conn, "/api/history?limit=100&offset=250000", r)
    with open(args.queries) as f:
        queries = json.load(f)
    for name, q in queries.items():
        figure = measure(conn, f"/api/history?limit=100&q={quote(q, safe='')}", r)
        figure["matches"] = json.loads(timed(conn, f"/api/history?limit=1&q={quote(q, safe='')}")[2])["total"]
        out[f"search {name}: {q!r}"] = figure
    out["/api/status"] = measure(conn, "/api/status", r)
    out["/api/stats"] = measure(conn, "/api/stats", r)
    out["/api/tasks?limit=200"] = measure(conn, "/api/tasks?limit=200", r)
    out["task of 10,000 items, first page (300)"] = measure(conn, "/api/tasks/task000", r)
    out["task of 10,000 items, page of 3000 at offset 7000"] = measure(conn, "/api/tasks/task000?limit=3000&offset=7000", r)
    out["task items, status filter, offset 9000"] = measure(conn, "/api/tasks/task000/items?status=success&offset=5000&limit=2000", r)
    out["/api/history/ids full"] = measure(conn, "/api/history/ids", max(5, r // 2))
    _, reply, _ = timed(conn, "/api/history/ids")
    tag = reply.getheader("ETag")
    if tag:
        out["/api/history/ids unchanged (304)"] = measure(conn, "/api/history/ids", r, {"If-None-Match": tag})
    # After each change of the history the body is built again: one entry deleted (not timed),
    # then the ids timed.
    newest = json.loads(timed(conn, f"/api/history?limit={3 * r}")[2])["items"]
    victims = list(dict.fromkeys(e["work_id"] for e in newest))[:r + 1]  # a work in two folders once
    times = []
    for work_id in victims:
        conn.request("DELETE", "/api/history", body=json.dumps({"work_id": work_id, "confirm": True}),
                     headers={"Content-Type": "application/json"})
        conn.getresponse().read()
        times.append(timed(conn, "/api/history/ids")[0])
    times = times[1:]
    out["/api/history/ids full, first after a change"] = {
        "median_ms": round(statistics.median(times), 2), "min_ms": round(min(times), 2), "max_ms": round(max(times), 2)}
    # A search that no index narrows, first after a change of the history: the in-memory copy of
    # the searched texts is made again (one entry deleted before each round, not timed).
    wildcard = f"/api/history?limit=100&q={quote('%猫_', safe='')}"
    newest = json.loads(timed(conn, f"/api/history?limit={r}")[2])["items"]
    times = []
    for work_id in list(dict.fromkeys(e["work_id"] for e in newest))[:max(3, r // 3)]:
        conn.request("DELETE", "/api/history", body=json.dumps({"work_id": work_id, "confirm": True}),
                     headers={"Content-Type": "application/json"})
        conn.getresponse().read()
        times.append(timed(conn, wildcard)[0])
    out["search '%猫_', first after a change (the in-memory copy made again)"] = {
        "median_ms": round(statistics.median(times), 2), "min_ms": round(min(times), 2), "max_ms": round(max(times), 2)}
    out["memory after the figures above (KiB)"] = rss_kib(args.pid)
    if args.grid:
        with open(args.grid) as f:
            urls = json.load(f)
        out["cold grid"] = cold_grid(args.base, urls)
        out["memory after the cold grid (KiB)"] = rss_kib(args.pid)
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    print()


if __name__ == "__main__":
    main()
