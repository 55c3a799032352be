#!/usr/bin/env bash
# Fails when the code leaves its layers: a folder that includes a header of a
# folder above it, or a Qt header outside the window's folders.
# The layers, from the bottom: platform, settings, engine, server, ui, app.
# tests/ and bench/ may include any of them; no layer includes them. Qt
# (<Q...>, <qt...>) belongs to ui/, tests/ui/ and bench/window/ (the
# window's own benchmark, built only with the window) alone.
# Usage: scripts/check-layers.sh [TREE]   (TREE: the source tree, by default this one)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The files git knows (and new ones it does not ignore), else every file.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list=$(git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc')
else
  list=$(find . -path ./build -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
    -print | sed 's|^\./||')
fi
files=()
while IFS= read -r file; do
  [ -f "$file" ] && files+=("$file")
done <<<"$list"
if [ ${#files[@]} -eq 0 ]; then
  echo "check-layers: no source files in $(pwd)" >&2
  exit 1
fi

awk '
BEGIN {
  layers = "platform settings engine server ui app"
  count = split(layers, order, " ")
  for (i = 1; i <= count; i++) rank[order[i]] = i
  gsub(" ", ", ", layers)
}
# "a/b/../c" as "a/c".
function normal(path,    parts, n, i, out, kept) {
  n = split(path, parts, "/")
  kept = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "." || parts[i] == "") continue
    if (parts[i] == ".." && kept > 0 && out[kept] != "..") { kept--; continue }
    out[++kept] = parts[i]
  }
  path = ""
  for (i = 1; i <= kept; i++) path = path (i > 1 ? "/" : "") out[i]
  return path
}
function complain(rule) {
  printf "%s:%d: %s: %s\n", FILENAME, FNR, $0, rule
  failed = 1
}
FNR == 1 {
  top = FILENAME
  sub("/.*", "", top)
  folder = FILENAME
  sub("/[^/]*$", "", folder)
  if (folder == FILENAME) folder = ""
  qtAllowed = top == "ui" || FILENAME ~ /^tests\/ui\// || FILENAME ~ /^bench\/window\//
}
/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
  if (!match($0, /[<"][^<>"]+[>"]/)) next
  header = substr($0, RSTART + 1, RLENGTH - 2)
  if (substr($0, RSTART, 1) == "<" && header ~ /^(Q|qt)/ && !qtAllowed) {
    complain("a Qt header, which only ui/, tests/ui/ and bench/window/ may include")
  }
  if (!(top in rank)) next
  # A relative include is taken from the including file, as the compiler may.
  if (header ~ /^\.\.?\//) header = normal(folder "/" header)
  target = header
  if (!sub("/.*", "", target)) next
  if (target in rank && rank[target] > rank[top]) {
    complain(top "/ includes from " target "/, a folder above it (the layers from the bottom: " layers ")")
  } else if (target == "tests" || target == "bench") {
    complain(top "/ includes from " target "/, which only tests and benchmarks may")
  }
}
END {
  if (failed) exit 1
}
' "${files[@]}" || {
  echo "check-layers: an include leaves its layer (docs/ARCHITECTURE.md, Layers)" >&2
  exit 1
}
echo "check-layers: ${#files[@]} files keep to their layers"
