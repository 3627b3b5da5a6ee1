#!/usr/bin/env bash
# Installs the Debian packages Nimbrel needs, only when some are missing.
#   tools/install-deps.sh          build and run
#   tools/install-deps.sh --test   also what the test layers and benchmarks use
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libsqlitecpp-dev libsqlite3-dev libzip-dev
  libutf8proc-dev libssl-dev libfmt-dev libcurl4-openssl-dev zlib1g-dev libidn2-dev
  tzdata ca-certificates ffmpeg
  libexiv2-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(googletest libgtest-dev python3 python3-pytest python3-requests sqlite3
    openssl tinyproxy microsocks epubcheck webp chromium fonts-noto-cjk clang-format)
  # Reads back the XMP metadata the server writes: a reader none of us wrote.
  packages+=(libimage-exiftool-perl)
  # The front-end tests run on node; the machine's own is used when there is one.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
  # The Win32 launcher: cross-compiled with mingw-w64 (zlib for it from Debian too) and run under
  # wine by the tests. About 45 s to install.
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
  # Linux delivery (packaging/): the Debian package with its lintian check and its install into a
  # debootstrapped root, the container image built and run with podman (and with the compose
  # file, as a NAS owner would), and the network namespaces that give the access-password tests a
  # client on another address.
  packages+=(dpkg-dev fakeroot lintian librsvg2-bin debootstrap podman podman-compose runc iproute2)
  # bench/fuzz.sh: libFuzzer and the sanitizers' runtimes come with Debian's clang 14. The test
  # layers replay the fuzz corpora with the gcc build and need neither.
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
