# Helpers shared by the benchmark scripts, which source it.

# A loopback port nobody listens on and no socket uses; prints it, or fails after 100 tries.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if [[ -z "$(ss -Htan "( sport = :$p or dport = :$p )")" ]]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Converts a wrk latency such as 512.00us, 1.23ms or 2.00s to milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0;
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000;
    printf "%.3f", v }'
}

# TCP connections accepted by this machine so far (Tcp PassiveOpens of /proc/net/snmp). The delta
# over a run is the number of connections wrk opened when keep-alive holds, and thousands when the
# server closes connections after a few requests.
passive_opens() {
  awk '$1 == "Tcp:" { if (!n) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") c = i; n = 1 } else print $c }' /proc/net/snmp
}

# Median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A field of the JSON line on standard input, e.g. json_field '["env"]["SSL_CERT_FILE"]'.
json_field() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.stdin.readline()); print(eval("d" + sys.argv[1]))' "$1"; }
