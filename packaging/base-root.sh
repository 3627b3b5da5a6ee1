#!/usr/bin/env bash
# A clean Debian bookworm root (debootstrap --variant=minbase), made once and cached as a tarball
# outside the checkout, keyed by what makes it: suite, variant, architecture, mirror and this
# script. The Debian package's install test unpacks it as a chroot; the container build imports
# it as the base image. Prints the tarball's path. Needs root and the Debian mirror.
#   NIMBREL_CACHE   cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel)
set -euo pipefail
suite=bookworm
variant=minbase
arch=$(dpkg --print-architecture)
cache=${NIMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel}

# The mirror this machine's apt already uses (deb822 sources first, then the one-line form).
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
if [[ -z $mirror ]]; then
  mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\)[[:space:]]\+'"$suite"'[[:space:]].*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -1)
fi
[[ -n $mirror ]] || { echo "base-root: no Debian mirror in this machine's apt sources" >&2; exit 1; }

key=$( { echo "$suite $variant $arch $mirror"; cat "$0"; } | sha256sum | cut -c1-16)
tarball=$cache/debian-$suite-$variant-$arch-$key.tar
if [[ -f $tarball ]]; then
  echo "$tarball"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.debootstrap-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "base-root: debootstrap $suite ($variant) from $mirror, cached as $tarball" >&2
debootstrap --variant="$variant" --arch="$arch" "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -30 "$work/debootstrap.log" >&2
  exit 1
}
# The same suites as this machine (updates and security included), so packages built here find
# their library versions; apt lists are left out, as in any base image.
rm -f "$work/root/etc/apt/sources.list"
cp /etc/apt/sources.list.d/debian.sources "$work/root/etc/apt/sources.list.d/" 2>/dev/null ||
  printf 'deb %s %s main\n' "$mirror" "$suite" > "$work/root/etc/apt/sources.list"
rm -rf "$work/root/var/lib/apt/lists/"* "$work/root/var/cache/apt/archives/"*.deb
tar --numeric-owner -C "$work/root" -cf "$work/base.tar" .
mv "$work/base.tar" "$tarball"
# Older bases of other keys go: the cache holds one.
find "$cache" -maxdepth 1 -name "debian-$suite-$variant-$arch-*.tar" ! -name "$(basename "$tarball")" -delete
echo "$tarball"
