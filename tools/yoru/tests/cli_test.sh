#!/usr/bin/env bash
# Drives the yoru executable end to end: bad options and values give one exact line, the usage hint and exit
# code 2; requests that do not fit give the compiler's message, a hint and exit code 1; a GEMM and an encoder
# layer go from compiling to a package, its summary and its report; saved GEMM and MLP packages run on the
# device model exactly as their compilations do; progress appears only on a terminal.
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
# The commands listed in messages; import and check come with the ONNX importer.
commands="encoder, gemm, mlp, import, check, inspect, run"
"$yoru" help import >/dev/null 2>&1 || commands="encoder, gemm, mlp, inspect, run"
bad_inputs='2|yoru: a subcommand is needed: '"$commands"', report or help|Run '"'"'yoru --help'"'"' for the options.|
2|yoru: unknown subcommand compile: '"$commands"', report or help|Run '"'"'yoru --help'"'"' for the options.|compile
2|yoru: unknown option --size|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --size 4
2|yoru: package is required|Run '"'"'yoru inspect --help'"'"' for the options.|inspect
2|yoru: package is required|Run '"'"'yoru run --help'"'"' for the options.|run
2|yoru: unknown option --tiles|Run '"'"'yoru run --help'"'"' for the options.|run some.yoru --tiles 4
2|yoru: --output is required|Run '"'"'yoru report --help'"'"' for the options.|report some.yoru
2|yoru: unknown option --bogus|Run '"'"'yoru inspect --help'"'"' for the options.|inspect some.yoru --bogus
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
2|yoru: unknown command bogus: '"$commands"' or report|Run '"'"'yoru --help'"'"' for the options.|help bogus
2|yoru: --heads must divide --hidden|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --hidden 64 --heads 5
2|yoru: --sequence must be a whole number between 1 and 65535|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --sequence 1.5
2|yoru: --feed-forward must be a whole number between 1 and 65535|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --feed-forward 0
2|yoru: --layers must be a whole number between 1 and 64|Run '"'"'yoru mlp --help'"'"' for the options.|mlp --layers 65
2|yoru: --width must be a multiple of 64 (the block width)|Run '"'"'yoru mlp --help'"'"' for the options.|mlp --width 100
2|yoru: --m is given more than once; give it once|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --m 64 --m 128
2|yoru: unexpected argument b: inspect takes one package file|Run '"'"'yoru inspect --help'"'"' for the options.|inspect a b
2|yoru: --memory-limit must be a size such as 8G, 512M or 6GiB|Run '"'"'yoru gemm --help'"'"' for the options.|gemm --memory-limit 8X
1|yoru: SRAM allocation failed: GEMM resident data exhausts tile 0: 0x100000 exceeds 0xe8000|hint: the operands and output do not fit the SRAM of 64 tiles between 0xa0000 and 0xe8000: use more --tiles (up to 1472), --type f16 or f16f8 (elements of 2 bytes or less instead of 4), or smaller sizes|mlp --batch 512 --width 2048 --tiles 64
1|yoru: SRAM allocation failed: GEMM resident data exhausts tile 0: 0x127080 exceeds 0xe8000|hint: the operands and output do not fit the SRAM of 1472 tiles between 0xa0000 and 0xe8000: use --type f16 or f16f8 (elements of 2 bytes or less instead of 4), or smaller sizes|gemm --m 8192 --k 8192 --n 8192
1|yoru: invalid graph: planned encoder layer cannot cut its rows into shards that leave attention a tile per query block and head and fit the exchange window|hint: attention takes a tile for every head and row shard of the sequence (8 rows at least): use more --tiles or fewer --heads, or a shorter --sequence|encoder --planners --tiles 64 --sequence 128 --hidden 768 --heads 12 --feed-forward 768
1|yoru: GEMM 256 x 256 x 256 f32, 64 tiles, row block 16 (tuned): compiling would hold about 544 kB at its peak (the plan 335 kB, tile programs 209 kB), more than the memory limit of 512 kB|hint: use smaller sizes, or a larger --row-block for fewer waves and so fewer phases; or raise --memory-limit if the machine has the memory|gemm --m 256 --k 256 --n 256 --tiles 64 --memory-limit 512K
1|yoru: invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard|hint: use a larger --row-block (or let the tuning choose one)|gemm --m 20 --k 64 --n 64 --tiles 4 --row-block 12
1|yoru: SRAM allocation failed: GEMM operands do not fit their required YORU21 memory elements|hint: use a smaller --row-block (or let the tuning choose one)|gemm --m 512 --k 64 --n 64 --tiles 4 --row-block 512
1|yoru: invalid graph: MLP accumulator forwarding requires a single-wave GEMM|hint: every layer but the last must fit one wave: use more --tiles or a smaller --batch|mlp --batch 256 --width 256 --layers 2 --tiles 8
1|yoru: SRAM allocation failed: tile 0 has no arena for 67108864 bytes allocating input|hint: use more --tiles or smaller sizes|encoder --generic --sequence 4096 --hidden 4096 --heads 4 --feed-forward 64 --tiles 1
2|yoru: --norm must be pre or post|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --planners --norm mid
2|yoru: --gelu must be tanh or erf|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --planners --gelu exact
2|yoru: --layers must be a whole number between 1 and 64|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --planners --layers 0
2|yoru: --layers, --norm post and --gelu erf cannot go with --generic: the generic compiler builds one pre-norm layer|Run '"'"'yoru encoder --help'"'"' for the options.|encoder --generic --norm post
1|yoru: SRAM allocation failed: encoder layer 5 of 64 does not fit (a layer'"'"'s parameters take 141056 bytes on tile 4, which holds 497664 of 524288 resident bytes already: 114432 bytes short): no arena can hold a 32768-byte SRAM allocation|hint: use fewer --layers, more --tiles or smaller sizes|encoder --planners --tiles 16 --layers 64 --hidden 256 --feed-forward 1024'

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
# and seven accumulate kernels and a copy home. Its package tells the same, and draws as a report.
gemm_summary="  phases       18 (9 exchange, 9 compute); 18 steps per tile program
  tiles        64 used of 64
  peak SRAM    30720 bytes held on tile 0
  exchange     34597 cycles, 1306624 words moved
  estimate     52847 cycles: exchange 34597, compute 18250
    exchange                               34597 cycles  65.5%
    gemm_f32_accumulate_small_rows         15386 cycles  29.1%
    gemm_f32_init_small_rows                2198 cycles   4.2%
    copy_u64                                 666 cycles   1.3%
  bounds       compute 16896 cycles (estimate 3.13x), fabric 23552 cycles (estimate 2.24x)
  kernels      copy_u64 x64 gemm_f32_accumulate_small_rows x448 gemm_f32_init_small_rows x64
  binding      left: input f32 256 x 256, 128 blocks
  binding      right: weight f32 256 x 256, 32 blocks
  binding      output: output f32 256 x 256, 64 blocks"
"$yoru" gemm --m 256 --k 256 --n 256 --tiles 64 -o "$work/gemm.yoru" --report "$work/gemm.html" >"$work/out" 2>"$work/err"
check "gemm summary" "0
GEMM 256 x 256 x 256 f32, 64 tiles, row block 16 (tuned)
$gemm_summary
" "$?
$(cat "$work/out")
$(cat "$work/err")"
check "gemm report written" "yes" "$(grep -q '<h1>GEMM 256 x 256 x 256 f32' "$work/gemm.html" && echo yes)"
"$yoru" inspect "$work/gemm.yoru" >"$work/out" 2>"$work/err"
check "gemm package inspected" "0
package $work/gemm.yoru
$gemm_summary
" "$?
$(cat "$work/out")
$(cat "$work/err")"
"$yoru" inspect --json --clock-mhz 1000 "$work/gemm.yoru" >"$work/out" 2>"$work/err"
# The estimate's per-operation and per-phase lists are left out here; the library's checks hold them.
check "gemm package as JSON" '0
{"title": "package '"$work"'/gemm.yoru", "phases": 18, "exchange_phases": 9, "compute_phases": 9, "program_steps": 18, "tile_count": 64, "tiles_used": 64, "peak_sram": {"bytes": 30720, "tile": 0}, "exchange_cycles": 34597, "words_moved": 1306624, "kernels": {"copy_u64": 64, "gemm_f32_accumulate_small_rows": 448, "gemm_f32_init_small_rows": 64}, "bindings": ["left: input f32 256 x 256, 128 blocks", "right: weight f32 256 x 256, 32 blocks", "output: output f32 256 x 256, 64 blocks"], "estimate": {"total_cycles": 52847, "exchange_cycles": 34597, "compute_cycles": 18250, "flops": 33554432, "words_moved": 1306624, "compute_bound_cycles": 16896, "fabric_bound_cycles": 23552, "ratio_to_compute_bound": 3.1278, "ratio_to_fabric_bound": 2.2438, "unestimated_commands": 0, "clock_mhz": 1000, "seconds": 5.2847e-05
' "$?
$(sed 's/, "operations": .*//' "$work/out")
$(cat "$work/err")"
"$yoru" report "$work/gemm.yoru" -o "$work/gemm-package.html" >"$work/out" 2>"$work/err"
check "gemm package reported" "0 yes" "$? $(grep -q "<h1>package $work/gemm.yoru</h1>" "$work/gemm-package.html" && echo yes)"
# The package carries its allocations, so its memory picture shows the receive buffers too, and its
# bindings name the tensors.
check "gemm package report shows receive buffers" "yes yes" "$(grep -q 'bytes (receive buffer)' "$work/gemm-package.html" && echo yes) $(grep -q '^right at 0x' "$work/gemm-package.html" && echo yes)"

# The generic compiler's default layer: fifteen compute phases, two of them preceded by an exchange, on 64
# tiles; its package binds nothing, as the generic compiler lays tensors out by shares, and its summary
# says that it is a skeleton.
"$yoru" encoder --generic -o "$work/encoder.yoru" --report "$work/encoder.html" >"$work/out" 2>"$work/err"
check "encoder summary" "0
encoder layer (generic compiler): sequence 32, hidden 64, heads 4, feed-forward 256, 64 tiles
  phases       17 (2 exchange, 15 compute); 17 steps per tile program
" "$?
$(head -2 "$work/out")
$(cat "$work/err")"
check "encoder report written" "yes" "$(grep -q '<h1>encoder layer' "$work/encoder.html" && echo yes)"
"$yoru" inspect "$work/encoder.yoru" >"$work/out" 2>"$work/err"
check "encoder package inspected" "0
  phases       17 (2 exchange, 15 compute); 17 steps per tile program
  kernels      add x16 gelu x32 layer_norm x16 matmul x84 softmax x4 transpose x8
  note         The generic compiler's schedule is a layout skeleton: it neither moves all data nor runs.
" "$?
$(grep -E 'phases|kernels|note' "$work/out")
$(cat "$work/err")"

# Runs on the device model: the GEMM lands close to its host product in every type, and its saved package
# runs to the same outputs bit for bit; so does an MLP's, held to the host MLP. The generic compiler's layer
# cannot run: its package binds nothing.
run_lines() { sed -n '/^run on the device model/,$p' "$1"; }
for type in f32:1e-6 f16:2e-3 f16f8:2e-3; do
  t="${type%%:*}"
  "$yoru" gemm --m 256 --k 256 --n 256 --type "$t" --tiles 64 -o "$work/gemm-$t.yoru" --run >"$work/out" 2>"$work/err"
  status=$?
  error="$(awk '$1 == "error" { print $2 }' "$work/out")"
  check "gemm $t run within ${type##*:}" "0 yes" "$status $(awk -v e="$error" -v bound="${type##*:}" 'BEGIN { if (e != "" && e + 0 < bound + 0) print "yes" }')"
  # The f32 output as the in-memory run gave it before packages could run.
  if [ "$t" == f32 ]; then
    check "gemm f32 output" "  output       65536 values, sum 660.625916, FNV-1a 0xb4667797" "$(grep '^  output ' "$work/out")"
  fi
  "$yoru" run "$work/gemm-$t.yoru" >"$work/run" 2>"$work/err"
  check "gemm $t package runs as compiled" "0
package $work/gemm-$t.yoru
$(run_lines "$work/out")" "$?
$(cat "$work/run")$(cat "$work/err")"
done
"$yoru" mlp --batch 64 --width 256 --layers 2 --tiles 64 -o "$work/mlp.yoru" --run >"$work/out" 2>"$work/err"
error="$(awk '$1 == "error" { print $2 }' "$work/out")"
check "mlp run within 1e-5 of the host MLP" "0 1 yes" "$? $(grep -c '^  output       16384 values, sum ' "$work/out") $(awk -v e="$error" 'BEGIN { if (e != "" && e + 0 < 1e-5) print "yes" }')"
"$yoru" run "$work/mlp.yoru" >"$work/run" 2>"$work/err"
check "mlp package runs as compiled" "0
package $work/mlp.yoru
$(run_lines "$work/out")" "$?
$(cat "$work/run")$(cat "$work/err")"
"$yoru" mlp --batch 64 --width 256 --layers 4 --type f16 --tiles 64 --run >"$work/mlp-f16" 2>"$work/err"
error="$(awk '$1 == "error" { print $2 }' "$work/mlp-f16")"
check "f16 mlp values stay near 1" "0 yes" "$? $(awk -v e="$error" 'BEGIN { if (e != "" && e + 0 < 2e-2) print "yes" }')"
"$yoru" run "$work/encoder.yoru" >"$work/out" 2>"$work/err"
check "encoder package cannot run" "1
yoru: the package binds no output, so a run has nothing to read back
hint: the generic compiler's layer is packaged without bindings; compile it with the planners (plain encoder), or run a gemm or mlp package" "$?
$(cat "$work/err")$(cat "$work/out")"
"$yoru" encoder --generic --run >"$work/out" 2>"$work/err"
check "generic encoder cannot run" "2
yoru: --run cannot run --generic: the generic compiler's kernels carry no arguments" "$?
$(head -1 "$work/err")"

# The layer composed from the planners compiles to a package that binds its input, weights, biases, affine
# rows and output, runs close to the encoder reference, and runs the same from its saved package. The
# planners are the default; --planners, which once chose them, is still accepted.
"$yoru" encoder --planners --tiles 64 -o "$work/planned.yoru" --report "$work/planned.html" --run >"$work/out" 2>"$work/err"
status=$?
error="$(awk '$1 == "error" { print $2 }' "$work/out")"
check "planned encoder run within 2e-2" "0 yes
encoder layer (planners): sequence 32, hidden 64, heads 4, feed-forward 256, 64 tiles
  binding      input: input f16 32 x 64, 4 row shards
  binding      norm1_affine: weight f16 2 x 64, 2 row shards
  binding      output: output f16 32 x 64, 4 row shards" "$status $(awk -v e="$error" 'BEGIN { if (e != "" && e + 0 < 2e-2) print "yes" }')
$(head -1 "$work/out")
$(grep -E 'binding +(input|norm1_affine|output):' "$work/out")$(cat "$work/err")"
check "planned encoder reference" "1" "$(grep -c 'relative to the encoder reference' "$work/out")"
check "planned encoder report written" "yes" "$(grep -q '<h1>encoder layer (planners)' "$work/planned.html" && echo yes)"
# The report names phases by what they do and tensors by their bindings, and says which epochs it details.
check "planned encoder report names phases" "yes yes yes yes" "$(for text in 'Q projection (wq)' '(exchange for attention)' 'copy home after partial sums and bias (bq)' 'Shown: the 6 most expensive of the '; do grep -qF "$text" "$work/planned.html" && printf yes; done | sed 's/yes/yes /g; s/ $//')"
check "planned encoder binds blocks" "  binding      wq: weight f16 64 x 64, 16 blocks" "$(grep 'binding      wq:' "$work/out")"
"$yoru" inspect "$work/planned.yoru" >"$work/inspected" 2>"$work/err"
check "planned encoder package inspected" "0 1" "$? $(grep -c 'reduce_bias_f16_c16_to_a16 x' "$work/inspected")"
"$yoru" run "$work/planned.yoru" >"$work/run" 2>"$work/err"
check "planned encoder package runs as compiled" "0
package $work/planned.yoru
$(run_lines "$work/out")" "$?
$(cat "$work/run")$(cat "$work/err")"
# A post-norm stack of two layers with the exact GeLU binds each layer's tensors by name and runs close to
# the stacked reference, from its package too.
"$yoru" encoder --planners --tiles 64 --layers 2 --norm post --gelu erf -o "$work/stack.yoru" --run >"$work/out" 2>"$work/err"
status=$?
error="$(awk '$1 == "error" { print $2 }' "$work/out")"
check "planned stack run within 3e-2" "0 yes
encoder stack of 2 layers (planners): sequence 32, hidden 64, heads 4, feed-forward 256, post-norm, exact GeLU, 64 tiles
  binding      layer2.wq: weight f16 64 x 64, 16 blocks
  binding      layer2.norm2_affine: weight f16 2 x 64, 2 row shards" "$status $(awk -v e="$error" 'BEGIN { if (e != "" && e + 0 < 3e-2) print "yes" }')
$(head -1 "$work/out")
$(grep -E 'binding +layer2.(wq|norm2_affine):' "$work/out")$(cat "$work/err")"
"$yoru" run "$work/stack.yoru" >"$work/run" 2>"$work/err"
check "planned stack package runs as compiled" "0
package $work/stack.yoru
$(run_lines "$work/out")" "$?
$(cat "$work/run")$(cat "$work/err")"
# The older composition, whose projections stream their weights, stays reachable for comparison.
"$yoru" encoder --streamed-weights --tiles 64 --run >"$work/out" 2>"$work/err"
status=$?
error="$(awk '$1 == "error" { print $2 }' "$work/out")"
check "streamed-weights encoder run within 2e-2" "0 yes
encoder layer (planners, streamed weights): sequence 32, hidden 64, heads 4, feed-forward 256, 64 tiles" "$status $(awk -v e="$error" 'BEGIN { if (e != "" && e + 0 < 2e-2) print "yes" }')
$(head -1 "$work/out")$(cat "$work/err")"
"$yoru" encoder --streamed-weights --sequence 8 >"$work/out" 2>"$work/err"
check "streamed-weights encoder refuses too few rows" "1
yoru: invalid graph: planned encoder layer cannot cut its rows into shards of at least 12 that fit the exchange window
hint: use a --sequence of at least 12 and a --hidden of at most 1344" "$?
$(cat "$work/err")"
"$yoru" encoder --hidden 96 --heads 4 >"$work/out" 2>"$work/err"
check "planned encoder refuses a width it cannot block" "1
yoru: invalid graph: planned encoder layer requires hidden and feed-forward sizes that are multiples of 64
hint: give --hidden and --feed-forward as multiples of 64" "$?
$(cat "$work/err")"

# Packages that cannot be read. A package file begins with a 56-byte header whose last 32 bytes are the
# SHA-256 digest of everything after it; resign writes that digest again after an edit.
resign() {
  local digest
  digest="$(tail -c +57 "$1" | sha256sum | cut -c1-64)"
  printf "$(sed 's/../\\x&/g' <<<"$digest")" | dd of="$1" bs=1 seek=24 conv=notrunc 2>/dev/null
}
contents=$(($(stat -c %s "$work/gemm.yoru") - 56))
head -c 1000 "$work/gemm.yoru" >"$work/truncated.yoru"
cp "$work/gemm.yoru" "$work/appended.yoru"
printf 'more' >>"$work/appended.yoru"
for command in inspect run; do
  "$yoru" $command "$work/truncated.yoru" >"$work/out" 2>"$work/err"
  check "truncated package, $command" "1
yoru: $work/truncated.yoru: invalid package: package is truncated: its header declares $contents bytes of contents, the file holds 944" "$?
$(cat "$work/err")$(cat "$work/out")"
  "$yoru" $command "$work/none.yoru" >"$work/out" 2>"$work/err"
  check "missing package, $command" "1
yoru: cannot open $work/none.yoru: No such file or directory" "$?
$(cat "$work/err")$(cat "$work/out")"
done
"$yoru" inspect "$work/appended.yoru" >/dev/null 2>"$work/err"
check "package with bytes appended" "1
yoru: $work/appended.yoru: invalid package: package has 4 bytes after its end: its header declares $contents bytes of contents, the file holds $((contents + 4))" "$?
$(cat "$work/err")"
"$yoru" report "$work" -o "$work/none.html" >/dev/null 2>"$work/err"
check "directory" "1
yoru: $work is a directory, not a package file" "$?
$(cat "$work/err")"
"$yoru" inspect "$0" >/dev/null 2>"$work/err"
check "text file" "1
yoru: $0: invalid package: not a YORU21 package: the file does not begin with the package signature (a package written before format version 3 has none: compile it again)" "$?
$(cat "$work/err")"

# A damaged package never runs: whichever byte is changed, the run stops with one line and exit code 1.
"$yoru" gemm --m 64 --k 64 --n 64 --tiles 4 -o "$work/small.yoru" >/dev/null 2>&1
size=$(stat -c %s "$work/small.yoru")
unexplained=""
for ((position = 0; position < size; position += 89)); do
  cp "$work/small.yoru" "$work/damaged.yoru"
  byte=$(od -An -tu1 -j "$position" -N1 "$work/small.yoru")
  printf "$(printf '\\x%02x' $((byte ^ 0x5a)))" | dd of="$work/damaged.yoru" bs=1 seek="$position" conv=notrunc 2>/dev/null
  "$yoru" run "$work/damaged.yoru" >/dev/null 2>"$work/err"
  status=$?
  if [ $status -ne 1 ] || [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -q ': invalid package: ' "$work/err"; then
    unexplained+="byte $position: exit $status $(head -1 "$work/err")
"
  fi
done
check "damaged packages are refused" "" "$unexplained"

# A binding's shape is checked only against its blocks when read; the run refuses one too large to hold
# (the first 64 x 64 shape of the package made 2^30 x 2^30, and the package signed again).
shape=$(LC_ALL=C grep -obUaP '\x40\x00\x00\x00\x40\x00\x00\x00' "$work/small.yoru" | head -1 | cut -d: -f1)
cp "$work/small.yoru" "$work/huge.yoru"
printf '\x00\x00\x00\x40\x00\x00\x00\x40' | dd of="$work/huge.yoru" bs=1 seek="$shape" conv=notrunc 2>/dev/null
resign "$work/huge.yoru"
"$yoru" run "$work/huge.yoru" >"$work/out" 2>"$work/err"
check "huge binding does not run" "1
yoru: the package's bindings hold more than 268435456 elements, more than a run keeps on the host" "$?
$(cat "$work/err")$(cat "$work/out")"

# The version, and help for the tool and for each command, with numbers shown as numbers.
check "version" "0 yoru 0.1.0" "$("$yoru" --version >"$work/out" 2>&1; echo "$?") $(cat "$work/out")"
check "help" "0 1" "$("$yoru" help >"$work/out" 2>&1; echo "$?") $(grep -c '^  help  ' "$work/out")"
"$yoru" help gemm >"$work/out" 2>&1
check "help for a command" "0 1 0" "$? $(grep -c -- '--m NUMBER=2048 *rows, 12 to 65535' "$work/out") $(grep -c TEXT "$work/out")"

# An empty file name names no file.
"$yoru" gemm -o "" >"$work/out" 2>"$work/err"
check "empty package name" "2
yoru: --output: needs a file name" "$?
$(head -1 "$work/err")"
"$yoru" report "$work/gemm.yoru" -o "" >"$work/out" 2>"$work/err"
check "empty report name" "2
yoru: --output: needs a file name" "$?
$(head -1 "$work/err")"

# Equal requests give byte-identical reports.
"$yoru" gemm --m 256 --k 256 --n 256 --tiles 64 -o "$work/again.yoru" --report "$work/again.html" >/dev/null 2>&1
check "reports are deterministic" "same" "$(cmp -s "$work/gemm.html" "$work/again.html" && echo same)"
check "packages are deterministic" "same" "$(cmp -s "$work/gemm.yoru" "$work/again.yoru" && echo same)"

# An unwritable report or package path fails before compiling.
"$yoru" gemm --m 64 --k 64 --n 64 --tiles 4 --report "$work/missing/report.html" >/dev/null 2>"$work/err"
check "unwritable report" "1
yoru: cannot write $work/missing/report.html: No such file or directory" "$?
$(cat "$work/err")"
"$yoru" gemm --m 64 --k 64 --n 64 --tiles 4 -o "$work/missing/package.yoru" >"$work/out" 2>"$work/err"
check "unwritable package" "1
yoru: cannot write $work/missing/package.yoru: No such file or directory" "$?
$(cat "$work/err")$(cat "$work/out")"

# ONNX models exported by PyTorch: every fixture within the budget of PyTorch's FP32 output, the models that
# are no encoder refused at their first foreign node, and runs on tensor files held to the declared input.
onnx="$(dirname "$0")/../../../tests/onnx"
if "$yoru" help import >/dev/null 2>&1; then
  for model in pre_tanh_1 post_erf_1 pre_erf_2 post_tanh_3 pre_erf_1_h256; do
    "$yoru" check "$onnx/$model/model.onnx" "$onnx/$model/test_data_set_0" >"$work/out" 2>"$work/err"
    check "yoru check $model" "0 1" "$? $(grep -c '^  input_0.pb   relative error .* within the budget of 0.02' "$work/out")"
  done
  for refused in "relu|node '/Relu' (Relu): Relu activation is not supported" \
    "foreign|node '/CumSum' (CumSum): CumSum is not an operation of an encoder layer"; do
    model="${refused%%|*}"
    "$yoru" import "$onnx/$model/model.onnx" >"$work/out" 2>"$work/err"
    check "yoru import $model" "1
yoru: $onnx/$model/model.onnx: ${refused#*|}" "$?
$(cat "$work/err")$(cat "$work/out")"
  done
  "$yoru" import "$onnx/pre_tanh_1/model.onnx" --tiles 64 -o "$work/imported.yoru" >"$work/out" 2>"$work/err"
  check "yoru import summary" "0
model input -> output: 1 encoder layer
  layer 1      pre-norm, tanh GeLU, sequence 16, hidden 128, heads 4, feed-forward 256, epsilon 1e-05
encoder layer (planners): sequence 16, hidden 128, heads 4, feed-forward 256, 64 tiles" "$?
$(head -3 "$work/out")"
  data="$onnx/pre_tanh_1/test_data_set_0"
  "$yoru" run "$work/imported.yoru" --input "$data/input_0.pb" -o "$work/output.pb" >"$work/out" 2>"$work/err"
  check "yoru run on a tensor file" "0 yes" "$? $(test -s "$work/output.pb" && echo yes)"
  # A wide input, and one of 64-bit integers (dims 1 16 128, data type 7).
  printf '\x08\x01\x08\x10\x08\x80\x01\x10\x07\x42\x05input' >"$work/int64.pb"
  for wrong in "$onnx/pre_erf_1_h256/test_data_set_0/input_0.pb|[1, 16, 256]" "$work/int64.pb|not of FP32 elements, [1, 16, 128]"; do
    "$yoru" run "$work/imported.yoru" --input "${wrong%%|*}" >"$work/out" 2>"$work/err"
    check "yoru run refuses ${wrong#*|}" "1
yoru: the input tensor input is ${wrong#*|}, but the model takes FP32 [1, 16, 128]" "$?
$(cat "$work/err")$(cat "$work/out")"
  done
fi

# Progress shows on a terminal only, a run's phase by phase, and --quiet silences it there too.
if command -v script >/dev/null; then
  script -qec "$yoru gemm --m 64 --k 64 --n 64 --tiles 4 --run >/dev/null" /dev/null >"$work/tty"
  check "progress on a terminal" "yes yes" "$(grep -q 'yoru: lowering...' "$work/tty" && echo yes) $(grep -q 'running on the device model: phase 3 of 6' "$work/tty" && echo yes)"
  script -qec "$yoru --quiet gemm --m 64 --k 64 --n 64 --tiles 4 >/dev/null" /dev/null >"$work/tty"
  check "--quiet on a terminal" "" "$(cat "$work/tty")"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
