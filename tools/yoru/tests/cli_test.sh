#!/usr/bin/env bash
# Drives the yoru executable end to end: bad options and values give one exact line, the usage hint and exit
# code 2; requests that do not fit give the compiler's message, a hint and exit code 1; compiling a GEMM and
# an encoder layer prints their summaries and writes reports; progress appears only on a terminal.
# Usage: cli_test.sh PATH/TO/yoru
set -uo pipefail
yoru="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
passes=0

check() {
  local name="$1" expected="$2" actual="$3"
  if [ "$expected" == "$actual" ]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$name" "$expected" "$actual"
  fi
}

# exit code | first line of stderr | second line of stderr | arguments
bad_inputs='2|yoru: a subcommand is needed: encoder, gemm or mlp|Run '"'"'yoru --help'"'"' for the options.|
2|yoru: unknown subcommand compile: encoder, gemm or mlp|Run '"'"'yoru --help'"'"' for the options.|compile
2|yoru: unknown option --size|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --size 4
2|yoru: --tiles needs a value|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --tiles
2|yoru: --tiles must be a whole number between 1 and 1472 for the VREX board|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --tiles 1473
2|yoru: --tiles must be a whole number between 1 and 1472 for the VREX board|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --tiles 0
2|yoru: --tiles must be a whole number between 1 and 1472 for the VREX board|Run '"'"'yoru mlp --help'"'"' for the options.|mlp --tiles many
2|yoru: --m must be a whole number between 12 and 65535|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --m 11
2|yoru: --m must be a whole number between 12 and 65535|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --m 65536
2|yoru: --m must be a whole number between 12 and 65535|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --m -12
2|yoru: --k must be a multiple of 32 (the inner block)|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --k 48
2|yoru: --n must be a multiple of 64 (the block width)|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --n 96
2|yoru: --type must be one of f16, f16f8, f32|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --type bf16
2|yoru: --row-block must be a whole number between 12 and 65535|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --row-block 8
2|yoru: --heads must divide --hidden|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --hidden 64 --heads 5
2|yoru: --sequence must be a whole number between 1 and 65535|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --sequence 1.5
2|yoru: --feed-forward must be a whole number between 1 and 65535|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --feed-forward 0
2|yoru: --layers must be a whole number between 1 and 64|Run '"'"'yoru mlp --help'"'"' for the options.|mlp --layers 65
2|yoru: --width must be a multiple of 64 (the block width)|Run '"'"'yoru mlp --help'"'"' for the options.|mlp --width 100
1|yoru: SRAM allocation failed: GEMM resident data exhausts tile 0: 0x100000 exceeds 0xe8000|hint: use more --tiles or smaller sizes|mlp --batch 512 --width 2048 --tiles 64
1|yoru: invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard|hint: use a larger --row-block (or let the tuning choose one)|gemm --m 20 --k 64 --n 64 --tiles 4 --row-block 12
1|yoru: SRAM allocation failed: GEMM operands do not fit their required YORU21 memory elements|hint: use a smaller --row-block (or let the tuning choose one)|gemm --m 512 --k 64 --n 64 --tiles 4 --row-block 512
1|yoru: invalid graph: MLP accumulator forwarding requires a single-wave GEMM|hint: every layer but the last must fit one wave: use more --tiles or a smaller --batch|mlp --batch 256 --width 256 --layers 2 --tiles 8
1|yoru: SRAM allocation failed: tile 0 has no arena for 67108864 bytes allocating input|hint: use more --tiles or smaller sizes|encoder --sequence 4096 --hidden 4096 --heads 4 --feed-forward 64 --tiles 1'

while IFS='|' read -r code first second arguments; do
  # shellcheck disable=SC2086
  "$yoru" $arguments >"$work/out" 2>"$work/err"
  status=$?
  check "yoru $arguments" "$code
$first
$second
" "$status
$(cat "$work/err")
$(cat "$work/out")"
done <<<"$bad_inputs"

# A small GEMM: one wave of 64 output blocks over 8 inner blocks, so 18 phases; each block needs one init
# and seven accumulate kernels and a copy home.
"$yoru" gemm --m 256 --k 256 --n 256 --tiles 64 --report "$work/gemm.html" >"$work/out" 2>"$work/err"
check "gemm summary" "0
GEMM 256 x 256 x 256 f32, 64 tiles, row block 16 (tuned)
  phases       18 (9 exchange, 9 compute); 18 steps per tile program
  tiles        64 used of 64
  SRAM         1464 allocations; peak 30720 bytes held on tile 0 at phase 2; highest address 0xa4000
  exchange     34357 cycles, 196608 words in 224 groups
  kernels      copy_u64 x64 gemm_f32_accumulate_small_rows x448 gemm_f32_init_small_rows x64
" "$?
$(cat "$work/out")
$(cat "$work/err")"
check "gemm report written" "yes" "$(grep -q '<h1>GEMM 256 x 256 x 256 f32' "$work/gemm.html" && echo yes)"

# The default encoder layer: fifteen compute phases, two of them preceded by an exchange, on 64 tiles.
"$yoru" encoder --report "$work/encoder.html" >"$work/out" 2>"$work/err"
check "encoder summary" "0
encoder layer (generic compiler): sequence 32, hidden 64, heads 4, feed-forward 256, 64 tiles
  phases       17 (2 exchange, 15 compute); 17 steps per tile program
" "$?
$(head -2 "$work/out")
$(cat "$work/err")"
check "encoder report written" "yes" "$(grep -q '<h1>encoder layer' "$work/encoder.html" && echo yes)"

# Equal requests give byte-identical reports.
"$yoru" gemm --m 256 --k 256 --n 256 --tiles 64 --report "$work/again.html" >/dev/null 2>&1
check "reports are deterministic" "same" "$(cmp -s "$work/gemm.html" "$work/again.html" && echo same)"

# An unwritable report path fails after compiling.
"$yoru" gemm --m 64 --k 64 --n 64 --tiles 4 --report "$work/missing/report.html" >/dev/null 2>"$work/err"
check "unwritable report" "1
yoru: cannot write $work/missing/report.html" "$?
$(cat "$work/err")"

# Progress shows on a terminal only, and --quiet silences it there too.
if command -v script >/dev/null; then
  script -qec "$yoru gemm --m 64 --k 64 --n 64 --tiles 4 >/dev/null" /dev/null >"$work/tty"
  check "progress on a terminal" "yes" "$(grep -q 'yoru: lowering tile programs' "$work/tty" && echo yes)"
  script -qec "$yoru --quiet gemm --m 64 --k 64 --n 64 --tiles 4 >/dev/null" /dev/null >"$work/tty"
  check "--quiet on a terminal" "" "$(cat "$work/tty")"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
