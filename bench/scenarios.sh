# shellcheck shell=bash
# Sourced by bench/run.sh: what each row measures (its title, the load
# client's arguments, the instance that serves it, its limits), and the runs
# of the rows that every server takes part in, round-robin over the servers.

# Rows figured from another scenario's runs, and that scenario.
declare -A base_of=([floodrate]=dlflood [floodshare]=dlflood [c100slow]=c100 [c100refused]=c100
  [c200slow]=c200 [c200refused]=c200 [vturn50]=vdl [vturn99]=vdl [cpudl1428]=dl1428 [cpuc20]=c20
  [cpuvdl]=vdl [churnrate]=churndl [cpuslow]=slow)
# The scenarios whose runs also give the server's CPU time per GB, and the
# row that shows it.
declare -A cpu_row_of=([dl1428]=cpudl1428 [c20]=cpuc20 [vdl]=cpuvdl [slow]=cpuslow)
# Rows where less is better: their "best peer" is the lowest figure.
declare -A lower_is_better=([cpudl1428]=1 [cpuc20]=1 [cpuvdl]=1 [cpuslow]=1 [idle]=1 [vturn50]=1 [vturn99]=1)

window_scenarios=(dl1428w16 dl1428w64 dl4096w16 dl4096w64 up1428w16)
missing_scenarios=(missing dlbig dlflood)
churn_scenarios=(churnmissing churndl)
veth_scenarios=(vdl vc20)
scale_scenarios=(c100 c200)

set_titles() {
  human() { case "$1" in *M) echo "${1%M} MiB" ;; *K) echo "${1%K} KiB" ;; *) echo "$1 bytes" ;; esac; }
  local big_text mid_text text_text pxe_text many_text scenario block direction
  big_text=$(human "$big")
  mid_text=$(human "$mid")
  text_text=$(human "$text_size")
  pxe_text=$(human "$pxe")
  many_text=$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$many_files")
  title[dl512]="download $big_text, no options (512-byte blocks)"
  title[dl1428]="download $big_text, blksize 1428"
  title[dl4096]="download $big_text, blksize 4096"
  title[dl6144]="download $big_text, blksize 6144"
  title[dl65464]="download $big_text, blksize 65464 (asked for as curl and busybox do)"
  title[c20]="20 concurrent downloads of $mid_text, blksize 1428, aggregate"
  title[seq]="$sequential sequential downloads of 1 KiB, transfers per second"
  title[up1428]="upload $big_text, blksize 1428"
  title[text]="netascii download of a text of $text_text"
  title[c20threads]="20 concurrent downloads of $mid_text, blksize 1428, --receive-threads $cores"
  for scenario in "${window_scenarios[@]}"; do
    block=${scenario#[du][lp]}
    block=${block%w*}
    direction=download
    [ "${scenario:0:2}" = up ] && direction=upload
    title[$scenario]="$direction $big_text, blksize $block, windowsize ${scenario#*w}"
  done
  title[dl1428v6]="download $big_text over IPv6 (::1), blksize 1428"
  title[vdl]="veth path (MTU 1500, client not polling): download $big_text, blksize 1468"
  title[vturn50]="the same: turn-around from an ACK sent to the next DATA in, median, µs"
  title[vturn99]="the same: turn-around, 99th percentile, µs"
  title[vc20]="veth path: 20 concurrent downloads of $mid_text, blksize 1468, aggregate"
  title[cpudl1428]="CPU seconds of the server per GB served: download $big_text, blksize 1428"
  title[cpuc20]="CPU seconds of the server per GB served: 20 concurrent downloads of $mid_text"
  title[cpuvdl]="CPU seconds of the server per GB served: the veth path's download of $big_text"
  title[cpuslow]="CPU of the server while one client that waits 1 ms before each ACK downloads $pxe_text, blksize 1428, % of a core"
  title[idle]="CPU seconds of the server over $idle_seconds s with no client"
  title[missing]="requests for names that do not exist, in a root of $many_text files, per second"
  title[dlbig]="download $big_text, blksize 1428, from that root"
  title[dlflood]="the same while $flood_rate requests a second for missing names arrive"
  title[floodrate]="requests for missing names answered a second during that download"
  title[floodshare]="share of its speed alone that the download keeps, each run with the one before it (target: at least 90 %)"
  title[churnmissing]="requests for missing names per second, in a root of $many_text files into which an upload of 1 byte lands every 1.5 s"
  title[churndl]="download $big_text, blksize 1428, from that root beside those uploads and $churn_flood_rate missing-name requests a second"
  title[churnrate]="missing-name requests answered a second during that download"
  title[c100]="100 concurrent downloads of $mid_text, blksize 1428, aggregate"
  title[c100slow]="the same: when the slowest client was done, seconds"
  title[c100refused]="the same: requests refused"
  title[c200]="200 clients at once, each downloading $pxe_text, blksize 1428, aggregate"
  title[c200slow]="the same: when the slowest client was done, seconds"
  title[c200refused]="the same: requests refused"
}
declare -A title

# Prints the loadclient arguments of SCENARIO for SERVER; nothing when that
# server does not take part. "ceiling" is the blaster, in the window rows.
arguments() {
  local scenario=$1 server=$2
  if [ "$server" = ceiling ]; then
    case "$scenario" in dl*w*) ;; up1428w16) echo --put up-ceiling.bin --pattern "$big" --blksize 1428 \
      --windowsize 16; return 0 ;; *) return 0 ;; esac
  fi
  case "$scenario" in
    dl512) echo --get big.bin --expect "$root/big.bin" ;;
    dl1428|dl4096|dl6144|dl65464) echo --get big.bin --expect "$root/big.bin" --blksize "${scenario#dl}" ;;
    c20) echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 20 ;;
    seq) echo --get small.bin --expect "$root/small.bin" --count "$sequential" ;;
    up1428)
      [ "$server" = dnsmasq ] && return 0
      echo --put "up-$server-%d.bin" --pattern "$big" --blksize 1428 --check-dir "$root" ;;
    text) echo --get text.txt --expect "$root/text.txt" --mode netascii ;;
    c20threads)
      [ "$server" = brantlow ] || return 0
      echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 20 ;;
    dl1428w16|dl1428w64|dl4096w16|dl4096w64)
      local block=${scenario#dl}
      echo --get big.bin --expect "$root/big.bin" --blksize "${block%w*}" --windowsize "${scenario#*w}" ;;
    up1428w16)
      [ "$server" = dnsmasq ] && return 0
      echo --put "up-$server-%d.bin" --pattern "$big" --blksize 1428 --windowsize 16 --check-dir "$root" ;;
    dl1428v6)
      case "$server" in brantlow|tftpd-hpa) ;; *) return 0 ;; esac
      echo --host ::1 --get big.bin --expect "$root/big.bin" --blksize 1428 ;;
    # 1468 bytes of block fill a 1500-byte IPv4 packet; a client that
    # sleeps in its wait is what firmware and most clients are.
    vdl) echo --host "$veth_server4" --get big.bin --expect "$root/big.bin" --blksize 1468 --spin-us 0 --turnaround ;;
    vc20) echo --host "$veth_server4" --get mid.bin --expect "$root/mid.bin" --blksize 1468 --concurrency 20 \
      --spin-us 0 ;;
    missing) echo --get "missing-%d-%n.bin" --expect-error 1 --count "$missing" ;;
    # A client far away, or slow firmware: what polling for it costs.
    slow) echo --get pxe.bin --expect "$root/pxe.bin" --blksize 1428 --ack-delay-ms 1 ;;
    dlbig|dlflood) echo --get big.bin --expect "$root/big.bin" --blksize 1428 ;;
    churnmissing|churndl)
      [ "$server" = dnsmasq ] && return 0
      if [ "$scenario" = churnmissing ]; then
        echo --get "missing-%d-%n.bin" --expect-error 1 --count 10000000 --stop-after-s "$churn_seconds"
      else
        # A server slowed to a crawl still gives its rate, over that time.
        echo --get big.bin --expect "$root/big.bin" --blksize 1428 --stop-after-s "$churn_download_limit"
      fi ;;
    c100) echo --get mid.bin --expect "$root/mid.bin" --blksize 1428 --concurrency 100 --accept-refusals ;;
    c200) echo --get pxe.bin --expect "$root/pxe.bin" --blksize 1428 --concurrency 200 --accept-refusals ;;
  esac
}

server_key() {  # the instance that serves SCENARIO for SERVER
  case "$1,$2" in
    dl6144,brantlow) echo brantlow6144 ;;
    dl65464,brantlow) echo brantlow65464 ;;
    c20threads,*) echo brantlowthreads ;;
    dl1428v6,*) echo "${2}6" ;;
    vdl,*|vc20,*) echo "$2-veth" ;;
    missing,*|dlbig,*|dlflood,*|churn*,*) echo "$2-big" ;;
    c100,tftpd-hpa|c200,tftpd-hpa) echo tftpd-hpa ;;  # one process per transfer: nothing to set
    c100,*|c200,*) echo "$2-$1" ;;
    *) echo "$2" ;;
  esac
}

# Why SERVER has no figure in SCENARIO's row although it runs, if it does not
# take part.
absent_text() {
  case "$1,$2" in up1428*,dnsmasq|churn*,dnsmasq) echo "(no uploads)" ;; esac
}

# --- the limits of the machine -------------------------------------------------
run_pingpong() {
  note "ping-pong"
  "$pingpong" --seconds "$pingpong_seconds" --repeat "$repetitions" --blocks 512,1428,4096,6144,65464 \
    >"$tmp/pingpong.txt"
  if wants ipv6; then
    "$pingpong" --ipv6 --blocks 1428 --pairs 1 --seconds "$pingpong_seconds" --repeat "$repetitions" \
      >"$tmp/pingpong6.txt"
  fi
  if [ "$veth_made" -eq 1 ]; then
    # The clients of the veth rows do not poll, and neither do these. A
    # round trip between two sleepers takes about 20 µs where the scheduler
    # wakes both on one core and about 90 µs across two, and it picks either
    # from one run to the next: the median needs more runs than the rest.
    "$pingpong" --veth "$veth_server_ns,$veth_client_ns,$veth_server4" --spin-us 0 --blocks 1468 \
      --pair-block 1468 --seconds "$pingpong_seconds" --repeat $((repetitions < 5 ? 5 : repetitions)) \
      >"$tmp/pingpongveth.txt"
  fi
}
pp() {  # BLOCK MODE [FILE [FIELD]] -> round trips per second, or FIELD
  awk -v b="block=$1" -v m="mode=$2" -v f="${4:-rtps}=" '$1 == b && $3 == m {
      for (i = 4; i <= NF; i++) if (index($i, f) == 1) { sub(f, "", $i); print $i } }' \
    "${3:-$tmp/pingpong.txt}" 2>/dev/null
}
mbps() { awk -v r="$1" -v b="$2" 'BEGIN { if (r == "") exit; printf "%.0f", r * b / 1e6 }'; }
limits_at() {  # BLOCK [FILE] -> "lock-step | floor" in MB/s
  echo "$(mbps "$(pp "$1" lockstep "${2:-}")" "$1") | $(mbps "$(pp "$1" floor "${2:-}")" "$1")"
}
limit_of() {  # SCENARIO -> "lock-step | floor"
  local veth=$tmp/pingpongveth.txt
  case "$1" in
    dl512) limits_at 512 ;;
    dl1428|up1428|dl1428w*|up1428w*|dlbig|dlflood|churndl) limits_at 1428 ;;
    dl4096|dl4096w*) limits_at 4096 ;;
    dl6144) limits_at 6144 ;;
    dl65464) limits_at 65464 ;;
    dl1428v6) limits_at 1428 "$tmp/pingpong6.txt" ;;
    vdl) limits_at 1468 "$veth" ;;
    vturn50) echo "$(pp 1468 lockstep "$veth" p50us) | $(pp 1468 floor "$veth" p50us)" ;;
    vturn99) echo "$(pp 1468 lockstep "$veth" p99us) | $(pp 1468 floor "$veth" p99us)" ;;
    c20|c20threads)
      echo "$(mbps "$(pp 1428 one-socket)" 1428) (one thread, one socket) / $(mbps "$(pp 1428 thread-per-pair)" 1428) (a thread per pair) | " ;;
    vc20)
      echo "$(mbps "$(pp 1468 one-socket "$veth")" 1468) (one thread, one socket) / $(mbps "$(pp 1468 thread-per-pair "$veth")" 1468) (a thread per pair) | " ;;
    # Three round trips: two full blocks and the empty one that ends it.
    seq) echo "$(awk -v r="$(pp 512 lockstep)" 'BEGIN { printf "%.0f", r / 3 }') | $(awk -v r="$(pp 512 floor)" 'BEGIN { printf "%.0f", r / 3 }')" ;;
    # One round trip: the request and its ERROR.
    missing|churnmissing) echo "$(pp 512 lockstep) | $(pp 512 floor)" ;;
    # Netascii spends a wire byte on each line end's CR.
    text)
      local share block
      share=$(awk -v n="$text_bytes" -v l="$newlines" 'BEGIN { print n / (n + l) }')
      block=$(awk -v s="$share" 'BEGIN { print 512 * s }')
      echo "$(mbps "$(pp 512 lockstep)" "$block") | $(mbps "$(pp 512 floor)" "$block")" ;;
    *) echo " | " ;;
  esac
}

# --- side loads: missing names and uploads -----------------------------------
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }  # NAME LINE -> the value in a summary line

# A flood of requests for missing names beside a download, from a second
# load client, until stop_flood.
start_flood() {  # KEY RATE
  "$loadclient" --port "${port[$1]}" --get "flood-%n.bin" --expect-error 1 --rate "$2" \
    --count 10000000 --deadline-s 3600 >"$tmp/flood.out" 2>"$tmp/flood.err" &
  flood_pid=$!
  started_pids+=("$flood_pid")
  sleep 0.5  # under way before the download starts
}
stop_flood() {  # SERVER ROW: records in ROW how many the server answered a second
  local rc=0 line
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" || rc=$?
  forget_pid "$flood_pid"
  line=$(cat "$tmp/flood.out")
  if [ "$rc" -eq 0 ]; then
    samples[$2,$1]+="$(field tps "$line") "
  else
    failures=$((failures + 1))
    samples[$2,$1]+="fail "
    note "the flood of missing names on $1 failed: $line"
    sed 's/^/  /' "$tmp/flood.err" >&2
  fi
}

# An upload of one byte into the big root every 1.5 s, each to a new name,
# so that the folder has always changed a moment ago.
start_churn() {  # KEY
  local key=$1
  rm -f "$tmp/churn.failed"
  (
    for ((i = 0; ; i++)); do
      "$loadclient" --port "${port[$key]}" --put "churn-$i.bin" --pattern 1 --timeout-ms 500 --retries 3 \
        --quiet >/dev/null 2>&1 || echo "churn-$i.bin" >>"$tmp/churn.failed"
      sleep 1.5
    done
  ) &
  churn_pid=$!
  started_pids+=("$churn_pid")
  sleep 1.6  # the first upload has landed
}
stop_churn() {  # SERVER
  kill "$churn_pid" 2>/dev/null || true
  wait "$churn_pid" 2>/dev/null || true
  forget_pid "$churn_pid"
  [ -s "$tmp/churn.failed" ] && note "$1: $(wc -l <"$tmp/churn.failed") of the uploads of one byte failed"
  rm -f "$bigroot"/churn-*.bin
}

# --- the runs ----------------------------------------------------------------
declare -A samples capped windowed alone na
failures=0

record_cpu() {  # SCENARIO SERVER KEY USEC_BEFORE LINE
  local after bytes seconds
  settle "$3"
  after=$(cpu_usec "$3")
  bytes=$(field bytes "$5")
  seconds=$(field seconds "$5")
  [ "$after" = ended ] && return 0
  if [ "$1" = slow ]; then  # a share of the time the download took
    samples[cpuslow,$2]+="$(awk -v a="$4" -v b="$after" -v s="$seconds" \
      'BEGIN { if (s > 0) printf "%.2f", 100 * (b - a) / 1e6 / s; else print "fail" }') "
    return 0
  fi
  samples[${cpu_row_of[$1]},$2]+="$(awk -v a="$4" -v b="$after" -v n="$bytes" \
    'BEGIN { if (n > 0) printf "%.2f", (b - a) / 1e6 / (n / 1e9); else print "fail" }') "
}

# Keeps what one successful run of SCENARIO on SERVER says.
record_run() {  # SCENARIO SERVER ARGS LINE
  local scenario=$1 server=$2 args=$3 line=$4 value got asked
  case "$scenario" in
    seq|missing|churnmissing) value=$(field tps "$line") ;;
    *) value=$(field mbps "$line") ;;
  esac
  samples[$scenario,$server]+="$value "
  case "$scenario" in
    dlbig) alone[$server]=$value ;;
    # Paired with the download alone just before it: the pair shares the
    # machine's weather, which moves more than the flood costs.
    dlflood)
      if [ -n "${alone[$server]:-}" ]; then
        samples[floodshare,$server]+="$(awk -v a="${alone[$server]}" -v f="$value" \
          'BEGIN { if (a > 0) printf "%.0f", 100 * f / a; else print "fail" }') "
      fi ;;
    c100|c200)
      samples[${scenario}slow,$server]+="$(field slowest "$line") "
      samples[${scenario}refused,$server]+="$(field refused "$line") " ;;
    churndl)
      if [ "$(field stopped "$line")" != 0 ]; then
        annotation[churndl,$server]=" (stopped after $churn_download_limit s, $(field bytes "$line") bytes in)"
      fi ;;
    vdl)
      samples[vturn50,$server]+="$(field turnaround_p50_us "$line") "
      samples[vturn99,$server]+="$(field turnaround_p99_us "$line") " ;;
  esac
  got=$(field blksize "$line")
  asked=$(grep -o -- '--blksize [0-9]*' <<<"$args" | cut -d' ' -f2 || true)
  [ -n "$asked" ] && [ "$got" != "$asked" ] && capped[$scenario,$server]=$got
  got=$(field windowsize "$line")
  asked=$(grep -o -- '--windowsize [0-9]*' <<<"$args" | cut -d' ' -f2 || true)
  if [ -n "$asked" ] && [ "$got" = 1 ]; then na[$scenario,$server]="n/a (no windowsize)"
  elif [ -n "$asked" ] && [ "$got" != "$asked" ]; then windowed[$scenario,$server]=$got; fi
  return 0
}

# One run of SCENARIO on SERVER, with what goes beside it.
run_one() {  # SCENARIO SERVER
  local scenario=$1 server=$2 args key line before=""
  args=$(arguments "$scenario" "$server")
  [ -n "$args" ] || return 0
  key=$(server_key "$scenario" "$server")
  if [ -z "${pid_of[$key]:-}" ]; then
    [ -n "${na[$scenario,$server]:-}" ] || na[$scenario,$server]="n/a (not running)"
    return 0
  fi
  # A server that ended fails its cells without the wait for its answers.
  if ! kill -0 "${pid_of[$key]}" 2>/dev/null; then
    failures=$((failures + 1))
    samples[$scenario,$server]+="fail "
    note "$scenario on $server: $key (process ${pid_of[$key]}) has ended. Its output:"
    tail -n 5 "$tmp/$key.log" | sed 's/^/  /' >&2
    return 0
  fi
  rm -f "$root"/up-*.bin
  case "$scenario" in
    churn*) start_churn "$key" ;;
  esac
  case "$scenario" in
    dlflood) start_flood "$key" "$flood_rate" ;;
    churndl) start_flood "$key" "$churn_flood_rate" ;;
  esac
  [ -n "${cpu_row_of[$scenario]:-}" ] && wants cost && before=$(cpu_usec "$key")
  # shellcheck disable=SC2086  # the arguments hold no spaces
  if line=$(client_of "$key" "$loadclient" --port "${port[$key]}" --deadline-s 600 $args 2>"$tmp/client.err"); then
    record_run "$scenario" "$server" "$args" "$line"
    [ -n "$before" ] && record_cpu "$scenario" "$server" "$key" "$before" "$line"
  else
    failures=$((failures + 1))
    samples[$scenario,$server]+="fail "
    note "$scenario on $server failed: $line"
    sed 's/^/  /' "$tmp/client.err" >&2
  fi
  case "$scenario" in
    dlflood) stop_flood "$server" floodrate ;;
    churndl) stop_flood "$server" churnrate ;;
  esac
  case "$scenario" in churn*) stop_churn "$server" ;; esac
  note "rep $rep $scenario $server: ${samples[$scenario,$server]:-}"
}

# Every repetition runs each SCENARIO on every server in turn.
run_scenarios() {  # SCENARIO...
  local scenario server
  for rep in $(seq "$repetitions"); do
    for scenario in "$@"; do
      for server in "${active[@]}" ceiling; do run_one "$scenario" "$server"; done
    done
  done
  rm -f "$root"/up-*.bin
}
