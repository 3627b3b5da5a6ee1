#!/bin/sh
# Starts the server as the user PUID:PGID (default 1000:1000), so that what it writes to the host's
# volumes belongs to the host user. Started as that user already (podman run --user), it just runs.
set -eu
server=/usr/lib/nimbrel/nimbrel-server
if [ "$(id -u)" != 0 ]; then
  exec "$server"
fi
uid=${PUID:-1000}
gid=${PGID:-1000}
case "$uid$gid" in *[!0-9]*|'') echo "PUID and PGID must be numbers" >&2; exit 2 ;; esac
# The data folder is the server's own: it follows the chosen owner. Of the download folder only the
# top is taken over; files already there keep their owners.
mkdir -p "$DATA_DIR" "$DOWNLOAD_ROOT"
if [ "$(stat -c %u:%g "$DATA_DIR")" != "$uid:$gid" ]; then chown -R "$uid:$gid" "$DATA_DIR"; fi
if [ "$(stat -c %u:%g "$DOWNLOAD_ROOT")" != "$uid:$gid" ]; then chown "$uid:$gid" "$DOWNLOAD_ROOT" || true; fi
export HOME="$DATA_DIR"
exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all --bounding-set=-all -- "$server"
