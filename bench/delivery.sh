#!/usr/bin/env bash
# The Linux delivery figures: .deb size, install-to-healthy in a clean Debian root, image size and
# container start to healthy. They are measured by the delivery tests themselves (tests/delivery,
# root only), which write dist/delivery-figures.json; this runs them and prints that file.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "delivery.sh: needs root (chroot, podman)" >&2; exit 1; }
rm -f dist/delivery-figures.json
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/delivery
cat dist/delivery-figures.json
