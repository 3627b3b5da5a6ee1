# shellcheck shell=bash disable=SC2154 # tool, sources, version and prefix are the sourcing script's
# Sourced by the tools that build Debian's source packages into a prefix under the cache
# (tools/win64-deps.sh, tools/ffmpeg-build.sh): package installs, Debian's source entries, the
# versions apt would fetch, and the build of a prefix that counts only once it is finished.
# The sourcing script sets `tool` (its name in messages) first. Runs as root, or as a user with
# sudo for the package installs.

say() { echo "$tool: $*" >&2; }

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
# Another install may hold dpkg's lock (tools/install-deps.sh on a fresh machine): wait for it.
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"; }

installed() { dpkg-query -W -f='${Version}' "$1"; }

install_missing() { # packages...
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# Source entries for the mirrors and suites the binary packages come from, when none are set up.
add_source_entries() {
  local src_list=/etc/apt/sources.list.d/nimbrel-deb-src.sources stanzas
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*\bdeb-src\b)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources && return
  say "adding Debian's source entries ($src_list)"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    # Each deb822 stanza whose Types has "deb", with Types replaced.
    stanzas=$(awk 'BEGIN { RS = ""; FS = "\n" }
      { deb = 0; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^Types:/) {
            n = split(substr(line, 7), t, " ")
            for (j = 1; j <= n; j++) if (t[j] == "deb") deb = 1
            line = "Types: deb-src"
          }
          out = out line "\n"
        }
        if (deb) printf "%s%s", (printed++ ? "\n" : ""), out }' /etc/apt/sources.list.d/debian.sources)
  else
    # One-line entries: the same as deb822 stanzas, one each.
    stanzas=$(awk '$1 == "deb" && $2 !~ /^\[/ {
        printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\nComponents:", (printed++ ? "\n" : ""), $2, $3
        for (i = 4; i <= NF; i++) printf " %s", $i
        printf "\n" }' /etc/apt/sources.list 2>/dev/null || true)
  fi
  [[ -n $stanzas ]] || { say "no Debian entry to derive source entries from"; exit 1; }
  printf '%s\n' "$stanzas" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  apt_get update -qq
}

# The newest version of a source package that apt knows of (what `apt-get source` would fetch).
newest_source() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | {
    best=""
    while read -r v; do
      if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    echo "$best"
  }
}

# Fills the caller's `version` (an associative array) with the newest version of each of `sources`.
resolve_sources() {
  local p
  [[ -n $(newest_source "${sources[0]}") ]] || { say "refreshing the package lists"; apt_get update -qq; }
  for p in "${sources[@]}"; do
    # shellcheck disable=SC2004 # an associative array: the key is the name
    version[$p]=$(newest_source "$p")
    [[ -n ${version[$p]} ]] || { say "no source package $p in apt's lists"; exit 1; }
  done
}

cache=${NIMBREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nimbrel}

# The prefix is built under another name, with its final path compiled in (DESTDIR installs), and
# renamed into place last: an interrupted build is never taken for a finished one, and the next run
# clears it. Sets work (scratch, removed when done), stage (the DESTDIR), dest (the prefix inside
# the stage) and logs, and fetches `sources` at `version` into $work/src.
begin_prefix() {
  work=$prefix.partial
  rm -rf "$work"
  mkdir -p "$work/src" "$work/logs"
  stage=$work/stage
  dest=$stage$prefix
  logs=$work/logs
  started=$SECONDS

  say "fetching sources: $(for p in "${sources[@]}"; do printf '%s %s, ' "$p" "${version[$p]}"; done | sed 's/, $//')"
  local p specs=()
  for p in "${sources[@]}"; do specs+=("$p=${version[$p]}"); done
  if ! (cd "$work/src" && apt-get source -q --only-source "${specs[@]}") >"$logs/sources.log" 2>&1; then
    say "fetching the sources failed ($logs/sources.log):"
    tail -n 50 "$logs/sources.log" >&2
    say "(when the mirror has moved on to newer versions, apt-get update first)"
    exit 1
  fi
}

srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1; }

# Marks the staged prefix finished and moves it into place; the build logs go with it.
finish_prefix() {
  cp -r "$logs" "$dest/logs"
  rm -f "$dest"/lib/*.la
  touch "$dest/.complete"
  rm -rf "$prefix" # only ever an unfinished one: a finished one has the marker
  mv "$dest" "$prefix"
  rm -rf "$work"
  say "built $prefix in $((SECONDS - started)) s"
}

# One package, its output in its log; the log's end is shown when it fails. Never called as a
# condition: bash would then ignore errexit in everything the build runs.
build() {
  local name=$1 t0=$SECONDS status
  set +e
  (set -e; "build_$name") >"$logs/$name.log" 2>&1
  status=$?
  set -e
  if ((status)); then
    say "$name failed (exit $status); the end of $logs/$name.log:"
    tail -n 200 "$logs/$name.log" >&2
    exit 1
  fi
  say "$name built (${version[$name]}, $((SECONDS - t0)) s)"
}

# Lanes of packages built at once, each lane's packages one after another ("a b" "c" builds a then
# b beside c): much of a build is serial (configure scripts). Each lane is a process group of its
# own (job control), so that an interrupt stops all of it: a background job of a script would
# otherwise ignore Ctrl-C and go on building.
build_lanes() {
  local lanes=() failed=0 pid lane
  set -m
  for lane in "$@"; do
    (for name in $lane; do build "$name"; done) </dev/null &
    lanes+=($!)
  done
  set +m
  trap 'kill -TERM -- "${lanes[@]/#/-}" 2>/dev/null; say "interrupted"; exit 130' INT TERM
  for pid in "${lanes[@]}"; do wait "$pid" || failed=1; done
  trap - INT TERM
  ((!failed)) || { say "build failed; the work folder stays for a look: $work"; exit 1; }
}

# Runs build_prefix unless $prefix is finished; one run at a time per cache and lock name, so a
# second waits, then finds the prefix built.
build_once() { # lock name
  mkdir -p "$cache"
  exec 9>"$cache/$1.lock"
  flock 9
  if [[ -f $prefix/.complete ]]; then
    say "up to date: $prefix"
  else
    build_prefix
  fi
  exec 9>&-
}
