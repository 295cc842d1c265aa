#!/usr/bin/env bash
# Opens reports written by yoru in headless Chromium. Each page must render without a console message (it
# has no scripts, so any message is an error), fetch nothing, give a screenshot of the window's size, and
# hold its four pictures, every one with shapes in it. A page with a script error must be caught, so the
# console check is known to work.
# Usage: report_browser_test.sh PATH/TO/yoru
set -euo pipefail
yoru="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
width=1200
height=900
failures=0
passes=0

fail() {
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

# Runs the browser on one page; leaves the DOM in $work/dom, its console in $work/console and the
# screenshot in $work/shot.png. Chromium needs --no-sandbox as root.
browse() {
  local page="$1"
  rm -f "$work/shot.png"
  local flags=(--headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" --enable-logging=stderr
    --v=0 --window-size="$width,$height" --hide-scrollbars)
  timeout 120 chromium "${flags[@]}" --dump-dom "file://$page" >"$work/dom" 2>"$work/log"
  grep ':CONSOLE' "$work/log" >"$work/console" || true
  (cd "$work" && timeout 120 chromium "${flags[@]}" --screenshot="$work/shot.png" "file://$page" >/dev/null 2>&1)
}

# Width and height from the PNG header.
png_size() {
  local bytes
  read -r -a bytes <<<"$(od -An -tu1 -j16 -N8 "$1")"
  echo "$(((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]))x$(((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]))"
}

check_page() {
  local name="$1" page="$2"
  browse "$page"
  if [ -s "$work/console" ]; then
    fail "$name" "console: $(head -1 "$work/console")"
    return
  fi
  if grep -Eq '<script|(src|href)="' "$page"; then
    fail "$name" "the page has a script or loads something"
    return
  fi
  if [ ! -s "$work/shot.png" ] || [ "$(png_size "$work/shot.png")" != "${width}x${height}" ]; then
    fail "$name" "no ${width}x${height} screenshot"
    return
  fi
  local picture
  for picture in "SRAM held per tile and phase" "exchange timeline of every epoch" "exchange and compute cycles per phase" \
    "tiles with the highest peak SRAM"; do
    if ! grep -q "aria-label=\"$picture\"" "$work/dom"; then
      fail "$name" "no picture \"$picture\""
      return
    fi
  done
  # Shapes per picture, from the rendered DOM: every picture holds rectangles with hover text.
  local counts
  counts="$(awk 'BEGIN { RS = "</svg>" } /<svg/ { n = gsub(/<rect/, "&"); t = gsub(/<title>/, "&"); print n, t }' "$work/dom")"
  if [ "$(wc -l <<<"$counts")" -lt 4 ] || awk '$2 < 1 { bad = 1 } END { exit !bad }' <<<"$counts"; then
    fail "$name" "an empty picture (rectangles and titles per picture: $(tr '\n' ';' <<<"$counts"))"
    return
  fi
  echo "ok $name: $(wc -l <<<"$counts") pictures, $(awk '{ s += $1 } END { print s }' <<<"$counts") rectangles"
  passes=$((passes + 1))
}

report() {
  local name="$1"
  shift
  "$yoru" --quiet "$@" --report "$work/$name.html" >/dev/null
  check_page "$name" "$work/$name.html"
}

report gemm gemm --m 256 --k 256 --n 256 --type f16 --tiles 64
report "generic encoder" encoder --generic --sequence 16 --hidden 32 --heads 2 --feed-forward 64 --tiles 16
report "board-sized gemm" gemm --m 512 --k 128 --n 1024 --tiles 1472
report mlp mlp --batch 64 --width 256 --layers 2 --tiles 64
report "planned encoder" encoder --planners --tiles 64
# A report drawn from a saved package.
"$yoru" --quiet gemm --m 256 --k 256 --n 256 --type f16f8 --tiles 64 -o "$work/gemm.yoru" >/dev/null
"$yoru" report "$work/gemm.yoru" -o "$work/package.html"
check_page "gemm package" "$work/package.html"

# The console check must catch a script error.
sed 's|</body>|<script>no_such_function();</script></body>|' "$work/gemm.html" >"$work/broken.html"
browse "$work/broken.html"
if grep -q 'Uncaught ReferenceError' "$work/console"; then
  echo "ok a script error is caught"
  passes=$((passes + 1))
else
  fail "broken page" "the script error went unnoticed"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
