"""What a converted animation of the fake service's ugoira 130000001 must be, read back with this
machine's tools (ffprobe, webpmux): shared by the Linux service tests and the Windows package test,
so that both builds' FFmpeg meet the same checks."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pytest

UGOIRA_ID = "130000001"
DELAYS_MS = [80, 80, 80, 120]  # four frames of 301 × 201 (odd on purpose: the output is made even)
FORMATS = ["mp4", "webm", "gif", "apng", "webp"]


def ffprobe(path: Path) -> dict:
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", str(path)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    stream = info["streams"][0]
    return {"codec": stream["codec_name"], "width": stream["width"], "height": stream["height"],
            "frames": int(stream["nb_read_frames"]), "duration": float(info["format"].get("duration", 0))}


CODECS = {"mp4": "h264", "webm": "vp9", "gif": "gif", "apng": "apng"}


def check_ugoira(out: Path, fmt: str) -> None:
    if fmt == "webp":
        if not shutil.which("webpmux"):
            pytest.skip("webpmux is not installed (package webp)")
        info = subprocess.run(["webpmux", "-info", str(out)], capture_output=True, text=True).stdout
        assert "Canvas size: 300 x 200" in info and "animation" in info, info
        # frame table rows: "  n:  width height alpha x y duration ..."
        durations = [int(line.split()[6]) for line in info.splitlines() if line.strip().split(":")[0].isdigit()]
        assert durations, info
        assert abs(sum(durations) - sum(DELAYS_MS)) <= max(DELAYS_MS), info
        return
    probe = ffprobe(out)
    assert (probe["codec"], probe["width"], probe["height"]) == (CODECS[fmt], 300, 200), probe
    assert probe["frames"] >= len(DELAYS_MS)
    frame = max(DELAYS_MS) / 1000
    if probe["duration"]:
        assert abs(probe["duration"] - sum(DELAYS_MS) / 1000) <= frame + 0.05, probe
