#!/usr/bin/env python3
"""Archives and files the Windows launcher embeds or carries, made from this machine's Debian
packages and our own builds (called by cmake/Win32Build.cmake):

  make-assets.py zones OUT.zip [ZONEINFO]      the zone database as tzdata/zoneinfo/<Zone>
  make-assets.py ffmpeg OUT.zip FFMPEG.EXE [NOTICE...]
                                               ffmpeg/bin/ffmpeg.exe and its licence notices
  make-assets.py icon OUT.ico SVG              a Windows icon of several sizes (rsvg-convert)
  make-assets.py dist OUT.zip FOLDER           the folder's files, as the zip a user unpacks

Archives are written with fixed times and sorted names, so the same inputs give the same bytes
(and the launcher that embeds them does not change without cause)."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

FIXED_TIME = (2020, 1, 1, 0, 0, 0)


def write_zip(out: Path, members: list[tuple[str, bytes]]) -> None:
    tmp = out.with_name(out.name + ".tmp")
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data in sorted(members):
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, out)


def zones(out: Path, zoneinfo: Path = Path("/usr/share/zoneinfo")) -> None:
    # Every zone the system knows by name, links resolved into files of their own (a Windows zip
    # holds no links); "posix/" and "right/" are other views of the same zones (right/ counts
    # leap seconds, which the server's clock never does).
    members = []
    for path in sorted(zoneinfo.rglob("*")):
        rel = path.relative_to(zoneinfo).as_posix()
        if rel.split("/", 1)[0] in ("posix", "right") or not path.is_file():
            continue
        data = path.read_bytes()
        if data.startswith(b"TZif"):
            members.append((rel, data))
    if not any(name == "Asia/Shanghai" for name, _ in members):
        sys.exit(f"make-assets: no zone files in {zoneinfo} (Debian's tzdata package installs them)")
    names = "\n".join(name for name, _ in members) + "\n"
    write_zip(out, [(f"tzdata/zoneinfo/{name}", data) for name, data in members] +
              [("tzdata/zones", names.encode())])


def ffmpeg(out: Path, exe: Path, notices: list[Path]) -> None:
    members = [("ffmpeg/bin/ffmpeg.exe", exe.read_bytes())]
    members += [(f"ffmpeg/doc/{p.name}", p.read_bytes()) for p in notices]
    write_zip(out, members)


def dist(out: Path, folder: Path) -> None:
    write_zip(out, [(p.relative_to(folder).as_posix(), p.read_bytes())
                    for p in folder.rglob("*") if p.is_file()])


def icon(out: Path, svg: Path) -> None:
    # PNG images inside the icon (Windows Vista and later read them), one per size the shell asks
    # for: the small ones drawn at their own size, not scaled down by Windows from the large one.
    sizes = [16, 20, 24, 32, 40, 48, 64, 256]
    images = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in sizes:
            png = Path(tmp) / f"{size}.png"
            subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", str(png), str(svg)], check=True)
            images.append(png.read_bytes())
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, data in zip(sizes, images):
        side = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_bytes(header + entries + b"".join(images))
    os.replace(tmp, out)


def main(argv: list[str]) -> None:
    if len(argv) >= 2 and argv[0] == "zones":
        zones(Path(argv[1]), *(Path(a) for a in argv[2:3]))
    elif len(argv) >= 3 and argv[0] == "ffmpeg":
        ffmpeg(Path(argv[1]), Path(argv[2]), [Path(a) for a in argv[3:]])
    elif len(argv) == 3 and argv[0] == "dist":
        dist(Path(argv[1]), Path(argv[2]))
    elif len(argv) == 3 and argv[0] == "icon":
        icon(Path(argv[1]), Path(argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
