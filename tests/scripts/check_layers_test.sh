#!/usr/bin/env bash
# scripts/check-layers.sh over small trees: it passes what keeps to the layers
# and names the file, the line and the rule of each include that does not.
set -uo pipefail
check=${1:?usage: $0 scripts/check-layers.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# A tree that keeps to the layers, and what one planted file makes of it.
make_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/{platform,settings,engine,server,ui,app,tests/ui,tests/engine,bench}
  printf '#include <vector>\n#include <queue>\n' >"$tree/platform/files.h"
  printf '#include "platform/files.h"\n' >"$tree/settings/settings.h"
  printf '#include "settings/settings.h"\n#include "engine/wire.h"\n#include "wire.h"\n' >"$tree/engine/server.cpp"
  printf '#include "engine/server.h"\n' >"$tree/server/lifecycle.cpp"
  printf '#include <QWidget>\n#include "server/lifecycle.h"\n' >"$tree/ui/main_window.cpp"
  printf '#include "ui/gui.h"\n#include "server/headless.h"\n' >"$tree/app/main.cpp"
  printf '#include <QTest>\n#include "ui/main_window.h"\n' >"$tree/tests/ui/window_test.cpp"
  printf '#include "server/lifecycle.h"\n#include "bench/content.h"\n' >"$tree/tests/engine/a_test.cpp"
  printf '#include "tests/support/tftp_peer.h"\n#include "engine/engine.h"\n' >"$tree/bench/micro.cpp"
}

# name | file | its text | what the failure must say ("" for a pass)
cases=(
  'a tree that keeps to its layers|||'
  'an upward include|engine/receiving.cpp|#include "server/lifecycle.h"|engine/receiving.cpp:1: #include "server/lifecycle.h": engine/ includes from server/, a folder above it'
  'an upward include two layers up|platform/net.h|#include <vector>\n  #  include "ui/gui.h"|platform/net.h:2:'
  'a relative way up|settings/persistence.cpp|#include "../engine/engine.h"|settings/ includes from engine/'
  'a relative way that stays|engine/rows.cpp|#include "../engine/../platform/clock.h"|'
  'the product including tests|server/headless.cpp|#include "tests/support/fake_clock.h"|server/ includes from tests/, which only tests and benchmarks may'
  'Qt in the engine|engine/rows.cpp|#include <QString>|engine/rows.cpp:1: #include <QString>: a Qt header, which only ui/, tests/ui/ and bench/window/ may include'
  'Qt in a test of another folder|tests/engine/b_test.cpp|#include <qtestcase.h>|a Qt header'
  'Qt in a benchmark|bench/load.cpp|#include <QtCore/QElapsedTimer>|a Qt header'
  'Qt in the window'"'"'s benchmark|bench/window/stops.cpp|#include <QApplication>\n#include "ui/main_window.h"|'
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file text expected <<<"$row"
  make_tree
  if [ -n "$file" ]; then
    mkdir -p "$tree/$(dirname "$file")"
    printf "$text\n" >"$tree/$file"
  fi
  output=$("$check" "$tree" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status -eq 0 ] || { echo "FAIL: $name: exit $status"; echo "$output"; failures=$((failures + 1)); }
  elif [ $status -eq 0 ] || [[ "$output" != *"$expected"* ]]; then
    echo "FAIL: $name: exit $status, expected: $expected"
    echo "$output"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "all cases pass"
exit $((failures > 0))
