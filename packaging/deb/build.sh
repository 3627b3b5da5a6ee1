#!/usr/bin/env bash
# Builds dist/nimbrel_<version>_amd64.deb from the release build in build/ (or $NIMBREL_BUILD_DIR):
# the launcher as /usr/bin/nimbrel, the server and the front end in /usr/lib/nimbrel, a menu entry,
# the icon (SVG and 256 px PNG), the man page and the copyright file. Depends: is what
# dpkg-shlibdeps finds in the two programs, plus FFmpeg, the CA certificates and the zone database.
#   packaging/deb/build.sh           prints the path of the package it wrote
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${NIMBREL_BUILD_DIR:-$repo/build}
[[ $build = /* ]] || build=$repo/$build
version=$(sed -n 's/^project(nimbrel VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
arch=$(dpkg --print-architecture)
out=$repo/dist/nimbrel_${version}_${arch}.deb

# The release build: configured when missing, brought up to date otherwise (a no-op when it is).
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --target nimbrel nimbrel-server >&2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
lib=$root/usr/lib/nimbrel
doc=$root/usr/share/doc/nimbrel
install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$lib" "$doc" "$root/usr/share/man/man1" \
  "$root/usr/share/applications" "$root/usr/share/icons/hicolor/scalable/apps" \
  "$root/usr/share/icons/hicolor/256x256/apps"

# Programs without debug information or symbols (the build keeps its own unstripped copies).
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$root/usr/bin/nimbrel" "$build/bin/nimbrel"
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$lib/nimbrel-server" "$build/bin/nimbrel-server"
chmod 0755 "$root/usr/bin/nimbrel" "$lib/nimbrel-server"
cp -R "$repo/web" "$lib/web"
find "$lib/web" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +

install -m 0644 "$here/nimbrel.desktop" "$root/usr/share/applications/nimbrel.desktop"
install -m 0644 "$repo/web/static/favicon.svg" "$root/usr/share/icons/hicolor/scalable/apps/nimbrel.svg"
rsvg-convert -w 256 -h 256 -o "$root/usr/share/icons/hicolor/256x256/apps/nimbrel.png" "$repo/web/static/favicon.svg"
python3 "$here/make-manpage.py" "$build/bin/nimbrel" "$version" "$stage/nimbrel.1"
gzip -9n -c "$stage/nimbrel.1" > "$root/usr/share/man/man1/nimbrel.1.gz"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n -c "$here/changelog" > "$doc/changelog.gz"
chmod 0644 "$root/usr/share/man/man1/nimbrel.1.gz" "$doc/changelog.gz" "$root/usr/share/icons/hicolor/256x256/apps/nimbrel.png"

# Depends: the shared libraries' packages as dpkg-shlibdeps names them (it wants a debian/control).
mkdir -p "$stage/debian"
printf 'Source: nimbrel\n\nPackage: nimbrel\nArchitecture: any\n' > "$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e"$root/usr/bin/nimbrel" -e"$lib/nimbrel-server" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $shlibs ]] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
size=$(du -k -s --apparent-size "$root/usr" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: nimbrel
Version: $version
Architecture: $arch
Maintainer: Nimbrel developers <nimbrel@example.org>
Installed-Size: $size
Depends: $shlibs, ffmpeg, ca-certificates, tzdata
Recommends: xdg-utils, chromium | google-chrome-stable | microsoft-edge-stable | www-browser
Suggests: zenity
Section: net
Priority: optional
Description: pixiv browser and downloader
 Nimbrel browses pixiv (illustrations, manga, animated works and novels) and
 downloads works to your disk: single works or whole batches as tasks, with
 naming rules for folders and files, a download history that never fetches a
 work twice, animated works converted with FFmpeg, novels as TXT or EPUB, and
 follow subscriptions that pick up new works on a timer.
 .
 The nimbrel command starts a local server and opens its web front end in an
 application window; data stays in ~/.local/share/Nimbrel.
CONTROL
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >&2
echo "$out"
