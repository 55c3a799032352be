# shellcheck shell=bash
# Sourced by bench/run.sh: the medians of the samples, and the one table.

# Rows with Brantlow's figure alone, and rows whose figures are counts,
# times or shares that say nothing divided by a peer's.
declare -A brantlow_only=([mem100]=1 [mem100k]=1 [mem1024]=1 [memwindows]=1 [memwindowsafter]=1 [stop20]=1
  [stop200]=1 [stop1000]=1 [quit20]=1 [quit200]=1 [quit1000]=1 [disconnect20]=1 [disconnect200]=1
  [disconnect1000]=1 [restart20]=1 [restart200]=1 [restart1000]=1 [metricsoff]=1 [metricson]=1)
declare -A no_ratio=([floodrate]=1 [floodshare]=1 [churnrate]=1 [c100slow]=1 [c100refused]=1 [c200slow]=1
  [c200refused]=1)

set_brantlow_titles() {
  title[mem100]="Brantlow's peak memory (VmHWM) after 100 transfers of 1 KiB, kB"
  title[mem100k]="Brantlow's peak memory (VmHWM) after 100,000 transfers of 1 KiB, kB"
  title[mem1024]="Brantlow's peak memory (VmHWM) with MaxConnections 1024 while 1024 clients hold a lock-step download open, kB"
  title[memwindows]="Brantlow's resident memory (VmRSS) at its highest while 1024 windowed downloads run at once (MaxConnections 1024, blksize 4096, windowsize 64), kB"
  title[memwindowsafter]="the same once they have ended, kB"
  title[metricsoff]="download $(human "$big"), blksize 1428, from Brantlow serving its metrics page, not scraped"
  title[metricson]="the same while the page is scraped ten times a second"
  local transfers
  for transfers in 20 200 1000; do
    title[stop$transfers]="SIGTERM until the headless server has exited, with $transfers downloads running at full speed, seconds"
    title[quit$transfers]="the window's Quit (SIGTERM, offscreen) until the program has exited, with $transfers downloads running at full speed, seconds"
    title[disconnect$transfers]="the window's Disconnect until the server has stopped, with $transfers downloads running at full speed, seconds"
    title[restart$transfers]="a restart from the settings on another port until the server serves it, with $transfers downloads running at full speed, seconds"
  done
}

median() {  # prints the median of numbers, or "fail" when any failed
  tr ' ' '\n' | awk 'NF' | sort -g | awk '
    /fail/ { failed = 1 } { v[NR] = $1 }
    END { if (failed || NR == 0) { print "fail"; exit }
          if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A med
compute_medians() {
  local row server
  for row in "${rows[@]}"; do
    for server in "${active[@]}" ceiling; do
      [ -n "${samples[$row,$server]:-}" ] || continue
      med[$row,$server]=$(printf '%s' "${samples[$row,$server]}" | median)
    done
  done
  for server in "${active[@]}"; do
    case "${med[floodshare,$server]:-}" in ''|fail) ;; *) med[floodshare,$server]+=" %" ;; esac
  done
}

best_peer() {  # ROW -> the best median among the peers, or nothing
  local server best="" value base=${base_of[$1]:-$1}
  for server in "${active[@]}"; do
    [ "$server" = brantlow ] && continue
    [ -n "${na[$base,$server]:-}" ] && continue
    value=${med[$1,$server]:-fail}
    [ "$value" = fail ] && continue
    if [ -z "$best" ]; then best=$value; continue; fi
    best=$(awk -v a="$best" -v b="$value" -v low="${lower_is_better[$1]:-0}" \
      'BEGIN { if (low == 1) print (b < a) ? b : a; else print (b > a) ? b : a }')
  done
  echo "$best"
}

cell() {  # ROW SERVER
  local row=$1 server=$2 base=${base_of[$1]:-$1} text
  if [ -n "${na[$base,$server]:-}" ]; then echo "${na[$base,$server]}"; return; fi
  if [ -n "${shown[$row,$server]:-}" ]; then echo "${shown[$row,$server]}"; return; fi
  text=${med[$row,$server]:-}
  if [ -z "$text" ]; then absent_text "$base" "$server"; return; fi
  if [ "$row" = "$base" ]; then
    [ -n "${capped[$row,$server]:-}" ] && text+=" (caps at ${capped[$row,$server]})"
    [ -n "${windowed[$row,$server]:-}" ] && text+=" (window ${windowed[$row,$server]})"
  fi
  text+=${annotation[$row,$server]:-}
  echo "$text"
}

ratio_of_row() {  # ROW -> Brantlow's figure over the best peer's, or nothing
  local row=$1 ours best compare_with=$1
  [ -n "${brantlow_only[$row]:-}" ] || [ -n "${no_ratio[$row]:-}" ] && return 0
  # With more receive threads Brantlow is compared with the peers' own run.
  [ "$row" = c20threads ] && compare_with=c20
  ours=${med[$row,brantlow]:-}
  [ -n "${na[${base_of[$row]:-$row},brantlow]:-}" ] && return 0
  best=$(best_peer "$compare_with")
  [ -n "$ours" ] && [ "$ours" != fail ] && [ -n "$best" ] || return 0
  awk -v a="$ours" -v b="$best" 'BEGIN { if (b > 0) printf "%.2f", a / b }'
}

print_table() {
  local header="| scenario |" rule="|---|" server row line
  for server in "${active[@]}"; do header+=" $server |"; rule+="---|"; done
  header+=" Brantlow / best peer | lock-step limit (server sleeps in recv) | floor (server polls; on loopback the client too) |"
  rule+="---|---|---|"
  if wants window; then
    header+=" load client's ceiling (blaster) |"
    rule+="---|"
  fi
  echo
  echo "MB/s of file bytes (10^6 bytes per second) unless the row says otherwise; medians of $repetitions."
  echo "For CPU seconds, µs, seconds and kB less is better: there the best peer is the lowest."
  echo
  echo "$header"
  echo "$rule"
  for row in "${rows[@]}"; do
    line="| ${title[$row]} |"
    for server in "${active[@]}"; do line+=" $(cell "$row" "$server") |"; done
    line+=" $(ratio_of_row "$row") | $(limit_of "$row") |"
    if wants window; then
      case "$row" in dl*w*|up*w*) line+=" ${med[$row,ceiling]:-n/a (not running)} |" ;; *) line+=" |" ;; esac
    fi
    echo "$line"
  done
}

print_targets() {
  if wants window; then
    local ours theirs floor
    ours=${med[dl1428w64,brantlow]:-fail}
    [ -n "${na[dl1428w64,brantlow]:-}" ] && ours=${na[dl1428w64,brantlow]}
    theirs=${med[dl1428w64,atftpd]:-fail}
    [ -n "${na[dl1428w64,atftpd]:-}" ] && theirs=fail
    floor=$(mbps "$(pp 1428 floor)" 1428)
    ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f x", a / b; else print "n/a" }'; }
    echo
    echo "Target of the window rows: Brantlow's download at blksize 1428, windowsize 64 ($ours) at least" \
      "1.5 x atftpd's ($(ratio_of "$ours" "$theirs")) and at least 3 x the lock-step floor ($(ratio_of "$ours" "$floor"))."
  fi
  echo
  echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)."
}
