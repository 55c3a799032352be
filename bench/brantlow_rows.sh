# shellcheck shell=bash
# Sourced by bench/run.sh: the rows that only Brantlow's instances run:
# idle CPU (every server's, in truth), memory, and the time a stop takes,
# headless and in the window.

declare -A annotation  # ROW,SERVER -> what the cell says beside its figure
declare -A shown       # ROW,SERVER -> what the cell says instead of a figure

# Every running server, idle for idle_seconds before any load: its CPU
# seconds over that time.
measure_idle() {
  local key before=() after i=0
  for key in "${active[@]}"; do before+=("$(cpu_usec "$key")"); done
  sleep "$idle_seconds"
  for key in "${active[@]}"; do
    after=$(cpu_usec "$key")
    if [ "$after" = ended ]; then
      samples[idle,$key]="fail"
      failures=$((failures + 1))
      note "$key (process ${pid_of[$key]}) ended while idle"
    else
      samples[idle,$key]=$(awk -v a="${before[$i]}" -v b="$after" 'BEGIN { printf "%.3f", (b - a) / 1e6 }')
    fi
    i=$((i + 1))
  done
}

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }  # PID FIELD

measure_memory() {
  local line
  if start_brantlow brantlowmemory 4096 "" "$root"; then
    "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
      --count 99 --quiet >/dev/null || failures=$((failures + 1))
    samples[mem100,brantlow]=$(status_kb "${pid_of[brantlowmemory]}" VmHWM)
    if [ "$long" -eq 1 ]; then
      "$loadclient" --port "${port[brantlowmemory]}" --get small.bin --expect "$root/small.bin" \
        --count 99900 --quiet --deadline-s 3600 >/dev/null || failures=$((failures + 1))
      samples[mem100k,brantlow]=$(status_kb "${pid_of[brantlowmemory]}" VmHWM)
    fi
    stop_server brantlowmemory
  fi
  # 1024 clients, started over a second, each holding a download open with
  # an ACK every 100 ms, well inside the server's timeout; what was still
  # running when they stop is what ran at once.
  if start_brantlow brantlow1024 4096 1024 "$root"; then
    if line=$("$loadclient" --port "${port[brantlow1024]}" --get mid.bin --expect "$root/mid.bin" \
      --concurrency 1024 --rate 1000 --ack-delay-ms 100 --stop-after-s "$hold_seconds" --accept-refusals \
      --deadline-s 120 2>"$tmp/client.err"); then
      samples[mem1024,brantlow]=$(status_kb "${pid_of[brantlow1024]}" VmHWM)
      annotation[mem1024,brantlow]=" ($(field stopped "$line") held at once, $(field refused "$line") refused)"
    else
      failures=$((failures + 1))
      samples[mem1024,brantlow]=fail
      note "1024 held downloads failed: $line"
      sed 's/^/  /' "$tmp/client.err" >&2
    fi
    stop_server brantlow1024
  fi
  measure_window_memory
}

# 1024 windowed downloads at once, each window the 256 KiB of 64 blocks of
# 4096, ACKed a second after it came so that they stay open: resident memory
# at its highest while they run, and once they have ended.
measure_window_memory() {
  local key=brantlowwindows client rc=0 rss peak=0 line
  start_brantlow "$key" 4096 1024 "$root" || return 0
  "$loadclient" --port "${port[$key]}" --get mid.bin --expect "$root/mid.bin" --blksize 4096 --windowsize 64 \
    --concurrency 1024 --rate 1000 --ack-delay-ms 1000 --stop-after-s "$hold_seconds" --accept-refusals \
    --deadline-s 120 >"$tmp/windows.out" 2>"$tmp/client.err" &
  client=$!
  started_pids+=("$client")
  while kill -0 "$client" 2>/dev/null; do
    rss=$(status_kb "${pid_of[$key]}" VmRSS)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  wait "$client" || rc=$?
  forget_pid "$client"
  line=$(cat "$tmp/windows.out")
  if [ "$rc" -ne 0 ]; then
    failures=$((failures + 1))
    samples[memwindows,brantlow]=fail
    note "1024 windowed downloads failed: $line"
    sed 's/^/  /' "$tmp/client.err" >&2
  else
    samples[memwindows,brantlow]=$peak
    annotation[memwindows,brantlow]=" ($(field stopped "$line") running at the end, $(field windowsize "$line") blocks a window granted, $(field refused "$line") refused)"
  fi
  sleep 2  # the slots let go of what they held
  samples[memwindowsafter,brantlow]=$(status_kb "${pid_of[$key]}" VmRSS)
  stop_server "$key"
}

# How long a stop takes with TRANSFERS downloads running at full speed: each
# client fetches one file large enough to be still under way when the stop
# comes and for stop_limit seconds after. ROW says which stop:
# stop, SIGTERM to the headless server, until it has exited; quit, SIGTERM to
# the window (its Quit, the window hidden at once), until it has exited. A
# server still running after stop_limit seconds is killed and its cell says
# so.
measure_stop() {  # ROW TRANSFERS
  local row=$1 transfers=$2 key=brantlowstop client pid watchdog start end
  local started=start_brantlow
  [ "$row" = quit ] && started=start_brantlow_window
  if ! "$started" "$key" 1428 1024 "$root"; then
    samples[$row$transfers,brantlow]+="fail "
    failures=$((failures + 1))
    return 0
  fi
  "$loadclient" --port "${port[$key]}" --get stop.bin --pattern "$stop_size" --blksize 1428 \
    --concurrency "$transfers" --timeout-ms 500 --retries 1 --accept-refusals --quiet --deadline-s 600 \
    >"$tmp/stop.out" 2>&1 &
  client=$!
  started_pids+=("$client")
  sleep "$stop_warmup"
  pid=${pid_of[$key]}
  rm -f "$tmp/stop.killed"
  (sleep "$stop_limit" && kill -KILL "$pid" 2>/dev/null && echo killed >"$tmp/stop.killed") &
  watchdog=$!
  start=$EPOCHREALTIME
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  end=$EPOCHREALTIME
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  forget_pid "$pid"
  unset "pid_of[$key]"
  kill -TERM "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  forget_pid "$client"
  if [ -e "$tmp/stop.killed" ]; then
    samples[$row$transfers,brantlow]+="$stop_limit "
    shown[$row$transfers,brantlow]="more than $stop_limit (killed then)"
  else
    samples[$row$transfers,brantlow]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') "
  fi
  note "$row with $transfers transfers running: ${samples[$row$transfers,brantlow]}"
}

# The window's Disconnect (its question answered at once) and a restart from
# the settings on another port, each timed by bench/window/stops.cpp from the
# command until the server has stopped or serves the new port.
measure_window_command() {  # ROW TRANSFERS
  local row=$1 transfers=$2 what=disconnect seconds rc=0 limit=$((stop_limit + stop_warmup + 10))
  [ "$row" = restart ] && what=restart
  seconds=$(timeout "$limit" "$window_stops" --loadclient "$loadclient" --root "$root" --file stop.bin \
    --size "$stop_size" --transfers "$transfers" --what "$what" --warmup-s "$stop_warmup" \
    2>"$tmp/window_stops.err") || rc=$?
  if [ "$rc" -eq 0 ]; then
    samples[$row$transfers,brantlow]+="$seconds "
  elif [ "$rc" -eq 124 ]; then
    samples[$row$transfers,brantlow]+="$stop_limit "
    shown[$row$transfers,brantlow]="more than $stop_limit (killed then)"
  else
    samples[$row$transfers,brantlow]+="fail "
    failures=$((failures + 1))
    sed 's/^/  /' "$tmp/window_stops.err" >&2
  fi
  note "$row with $transfers transfers running: ${samples[$row$transfers,brantlow]}"
}

measure_stops() {
  local transfers row
  for _ in $(seq "$repetitions"); do
    for transfers in 20 200 1000; do
      # A stop that ran out of time once says all a repetition would.
      [ -n "${shown[stop$transfers,brantlow]:-}" ] || measure_stop stop "$transfers"
      [ -n "$window_bin" ] || continue
      [ -n "${shown[quit$transfers,brantlow]:-}" ] || measure_stop quit "$transfers"
      for row in disconnect restart; do
        [ -n "${shown[$row$transfers,brantlow]:-}" ] || measure_window_command "$row" "$transfers"
      done
    done
  done
}

# Scrapes URL ten times a second until killed, keeping the count of those
# answered in FILE.
scrape_metrics() {  # URL FILE
  local answered=0 next now
  next=${EPOCHREALTIME/./}
  while :; do
    curl --silent --fail --output /dev/null --max-time 2 "$1" && answered=$((answered + 1))
    echo "$answered" >"$2"
    next=$((next + 100000))
    now=${EPOCHREALTIME/./}
    [ "$now" -lt "$next" ] && sleep "$(awk -v us=$((next - now)) 'BEGIN { printf "%.6f", us / 1e6 }')"
  done
}

# A download's rate from an instance that serves its metrics page, while
# the page is scraped ten times a second and, just before, without: each
# repetition runs the pair, which shares the machine's weather.
measure_metrics() {
  local key=brantlowmetrics url line scraper started rate row
  if ! command -v curl >/dev/null; then
    na[metricson,brantlow]="n/a (no curl)"
    na[metricsoff,brantlow]="n/a (no curl)"
    return 0
  fi
  take_port "$key"
  write_registry "$tmp/$key.reg" 4096
  printf '"MetricsAddress"="127.0.0.1:0"\r\n' >>"$tmp/$key.reg"
  start_server "$key" "$brantlow_bin" --headless --registry "$tmp/$key.reg" --port "${port[$key]}" \
    --root "$root" || return 0
  url=$(sed -n 's/^brantlow: metrics at \(.*\)$/\1/p' "$tmp/$key.log" | head -n 1)
  if [ -z "$url" ]; then
    failures=$((failures + 1))
    note "$key says nowhere where its metrics are"
    stop_server "$key"
    return 0
  fi
  for _ in $(seq "$repetitions"); do
    for row in metricsoff metricson; do
      if [ "$row" = metricson ]; then
        scrape_metrics "$url" "$tmp/scrapes" &
        scraper=$!
        started_pids+=("$scraper")
        started=$EPOCHREALTIME
      fi
      if line=$("$loadclient" --port "${port[$key]}" --get big.bin --expect "$root/big.bin" --blksize 1428 \
        --deadline-s 600 2>"$tmp/client.err"); then
        samples[$row,brantlow]+="$(field mbps "$line") "
      else
        failures=$((failures + 1))
        samples[$row,brantlow]+="fail "
        note "$row failed: $line"
        sed 's/^/  /' "$tmp/client.err" >&2
      fi
      if [ "$row" = metricson ]; then
        kill "$scraper" 2>/dev/null || true
        wait "$scraper" 2>/dev/null || true
        forget_pid "$scraper"
        rate=$(awk -v n="$(cat "$tmp/scrapes" 2>/dev/null || echo 0)" -v a="$started" -v b="$EPOCHREALTIME" \
          'BEGIN { if (b > a) printf "%.1f", n / (b - a) }')
        annotation[metricson,brantlow]=" ($rate scrapes answered a second)"
      fi
      note "rep $row: ${samples[$row,brantlow]}"
    done
  done
  stop_server "$key"
}

# Later rows come with their features, each a function here and a group in
# run.sh. (Matching AllowedClients with 1,000 prefixes is a microbenchmark:
# BM_AllowedClients in bench/micro.cpp, shown with --micro.)
