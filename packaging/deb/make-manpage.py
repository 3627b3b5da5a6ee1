#!/usr/bin/env python3
"""Writes nimbrel(1) in roff from the launcher's own option list (`nimbrel -h`), so the page
names exactly the options the installed program takes.

  make-manpage.py <launcher> <version> <output.1>
"""
import re
import subprocess
import sys

launcher, version, output = sys.argv[1:4]
usage = subprocess.run([launcher, "-h"], capture_output=True, text=True, timeout=30)
if usage.returncode != 0:
    sys.exit(f"{launcher} -h exited with {usage.returncode}")

# Go-style usage: "  -name type\n    \ttext (default …)".
options = re.findall(r"^  -(\S+)(?: (\S+))?\n\s+\t(.*)$", usage.stderr + usage.stdout, re.M)
if not options:
    sys.exit("no options found in the launcher's usage text")


def roff(text: str) -> str:
    text = text.replace("\\", "\\\\").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


lines = [
    f'.TH NIMBREL 1 "" "Nimbrel {version}" "User Commands"',
    ".SH NAME",
    "nimbrel \\- browse pixiv and download works",
    ".SH SYNOPSIS",
    ".B nimbrel",
    "[\\fIOPTION\\fR]...",
    ".SH DESCRIPTION",
    roff("Nimbrel browses pixiv (illustrations, manga, animated works and novels) and downloads works "
         "to your disk. The launcher starts the Nimbrel server from /usr/lib/nimbrel on "
         "http://127.0.0.1:4215/ (or the next free port of 50), waits until it answers, opens the "
         "front end in Chromium, Chrome or Edge as an app window (else through xdg-open) and stays "
         "until the server ends: quit from the settings view, or press Ctrl+C. Started again while "
         "Nimbrel runs, it only opens another window. Without a display it opens no window and "
         "prints the address."),
    ".SH OPTIONS",
    roff("Options take one or two dashes and a value after a blank or \"=\"."),
]
for name, kind, text in options:
    lines.append(".TP")
    lines.append(f"\\fB\\-{roff(name)}\\fR" + (f" \\fI{kind}\\fR" if kind else ""))
    lines.append(roff(text))
lines += [
    ".TP",
    "\\fB\\-h\\fR, \\fB\\-help\\fR",
    "List the options and exit.",
    ".SH ENVIRONMENT",
    ".TP",
    ".B XDG_DATA_HOME",
    roff("Takes the place of ~/.local/share: the data folder is $XDG_DATA_HOME/Nimbrel/data."),
    ".TP",
    ".B PIXIV_DOWNLOAD_PATH",
    roff("The download folder when -download-dir is not given."),
    ".SH FILES",
    ".TP",
    ".I ~/.local/share/Nimbrel/data",
    roff("Settings (settings.json), the database (app.db), logs and caches. Removing the package "
         "leaves this folder and the downloads alone."),
    ".TP",
    ".I ~/.local/share/Nimbrel/launcher.log",
    roff("The launcher's log; the server's output goes to server.out.log in the data folder."),
    ".TP",
    ".I /usr/lib/nimbrel",
    roff("The server (nimbrel-server) and the web front end."),
    ".SH EXIT STATUS",
    roff("0 after a normal end, 1 after a failure (also shown in a zenity box when one can be "
         "shown), 2 for a bad command line."),
    ".SH SEE ALSO",
    roff("/usr/share/doc/nimbrel/"),
]
with open(output, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
