#!/usr/bin/env bash
# Whole-process measurement of the converter against the floor reader.
#
#   bench/run.sh [--runs N] [--mb N] [--seed S] [--mix mixed|feed] [--only LIST]
#                [--all] [--no-double] [--no-anchors] [--micro] [--bin DIR]
#
#   --runs N      samples of each row and setting (default 5, or $BENCH_RUNS)
#   --mb N        size of the synthetic registry in millions of bytes
#                 (default 100, or $BENCH_MB)
#   --seed S      seed of the registry generator (default 1, or $BENCH_SEED)
#   --mix M       the generator's message mix: "mixed" (default; mostly short
#                 posts) or "feed" (long messages, many links, much non-ASCII)
#   --only LIST   comma-separated conversions to run, e.g. txt-txt,pb-txt
#   --all         all sixteen conversions instead of the seven through txt
#   --no-double   skip the doubling check (txt to txt on a registry twice as large)
#   --no-anchors  skip the rows of the libraries' own parsers
#   --micro       also run the Google Benchmark executables afterwards
#   --bin DIR     the build tree whose converter, floor, anchors and generator
#                 run (default build/default), e.g. another checkout's
#
# It builds nothing: `./dev bench` builds the default preset and then runs
# this. The registry is generated into build/bench/ once; the pb, fbs and
# avro inputs are made from it with the converter itself (again whenever the
# converter is newer than they are).
#
# Every run is a whole process reading standard input from a file and
# writing to /dev/null. Each sample is a pair: the floor, then the
# conversion right after it, and the ratio is taken within the pair, since
# this machine's cores change speed from one moment to the next; a row's
# ratio is the median over its pairs. Pairs go round-robin over the rows and
# settings, so a slow spell hits every row alike. The settings:
#   1t   TESSEL_THREADS=1
#   all  the default thread count
#   2c   the default thread count on two cores (taskset -c 0,1)
# cpu/1t is the conversion's CPU time (user + system, summed over its
# threads) with the default threads over its CPU time on one thread. rss is
# the largest peak RSS over every run of the row over the size of its input.
# The anchors are the libraries' own parsers alone over the same bytes:
# libprotobuf's generated ParseFromArray into the schema's message, avro-c's
# generic reader, and the FlatBuffers generated verifier. MB is 10^6 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-5}
mb=${BENCH_MB:-100}
seed=${BENCH_SEED:-1}
mix=mixed
only=""
all=0
double=1
anchors=1
micro=0
bin=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mb) mb=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --mix) mix=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --all) all=1; shift ;;
    --no-double) double=0; shift ;;
    --no-anchors) anchors=0; shift ;;
    --micro) micro=1; shift ;;
    --bin) bin=$2; shift 2 ;;
    -h|--help) sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$mix" in mixed|feed) ;; *) echo "--mix is mixed or feed" >&2; exit 2 ;; esac

conv=$bin/tessel-registry
floor=$bin/bench/floor
gen=$bin/bench/gen_registry
work=build/bench
timer=/usr/bin/time
for f in "$conv" "$floor" "$gen" "$timer"; do
  if [ ! -x "$f" ]; then
    echo "missing $f (run ./dev bench, which builds first)" >&2
    exit 1
  fi
done
two_cores=1
if ! command -v taskset > /dev/null || [ "$(nproc)" -lt 2 ]; then two_cores=0; fi
mkdir -p "$work"
tmp=$(mktemp -d "$work/tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

log() { printf '%s\n' "$*" >&2; }

# gen_input MB: the registry of that size, generated when missing or older
# than the generator.
gen_input() {
  local suffix=""
  [ "$mix" = feed ] && suffix=-feed
  local f="$work/registry-${1}mb-s${seed}${suffix}.txt"
  if [ ! -s "$f" ] || [ "$gen" -nt "$f" ]; then
    log "generating $f"
    "$gen" --mb "$1" --seed "$seed" --mix "$mix" -o "$f.part"
    mv "$f.part" "$f"
  fi
  printf '%s' "$f"
}

txt=$(gen_input "$mb")
txt2=""
[ "$double" = 1 ] && txt2=$(gen_input $((mb * 2)))

# Binary inputs, made by the converter from the text registry. inputs[fmt]
# is the file, or empty with the reason in why[fmt].
declare -A inputs why
inputs[txt]=$txt
for fmt in pb fbs avro; do
  f="${txt%.txt}.$fmt"
  if [ -s "$f" ] && [ "$f" -nt "$conv" ]; then
    inputs[$fmt]=$f
    continue
  fi
  log "making $f"
  if "$conv" txt "$fmt" < "$txt" > "$f.part" 2> "$tmp/err"; then
    mv "$f.part" "$f"
    inputs[$fmt]=$f
  else
    rm -f "$f.part"
    inputs[$fmt]=""
    why[$fmt]=$(head -c 60 "$tmp/err" | tr '\n' ' ')
  fi
done

# The rows: name, input format, output format ("-" for an anchor, whose
# program is anchor_<input format>).
rows=()
if [ "$all" = 1 ]; then
  for i in txt pb fbs avro; do for o in txt pb fbs avro; do rows+=("$i-$o $i $o"); done; done
else
  rows=("txt-txt txt txt" "txt-pb txt pb" "txt-fbs txt fbs" "txt-avro txt avro"
        "pb-txt pb txt" "fbs-txt fbs txt" "avro-txt avro txt")
fi
if [ "$anchors" = 1 ]; then
  for fmt in pb avro fbs; do rows+=("anchor-$fmt $fmt -"); done
fi

selected() {
  [ -z "$only" ] && return 0
  case "$1" in anchor-*) return 0 ;; esac
  case ",$only," in *",$1,"*) return 0 ;; esac
  return 1
}

declare -A input_of cmd_of skip
active=()
for row in "${rows[@]}"; do
  read -r name in out <<< "$row"
  selected "$name" || continue
  input_of[$name]=${inputs[$in]}
  if [ "$out" = - ]; then
    cmd_of[$name]="$bin/bench/anchor_$in"
    if [ ! -x "$bin/bench/anchor_$in" ]; then skip[$name]="no anchor_$in in $bin/bench"; fi
  else
    cmd_of[$name]="$conv $in $out"
  fi
  if [ -z "${input_of[$name]}" ]; then
    skip[$name]="no $in input: ${why[$in]}"
  elif [ "$out" != - ] && [ "$out" != txt ] && [ -z "${inputs[$out]}" ]; then
    skip[$name]="no $out codec: ${why[$out]}"
  fi
  [ -z "${skip[$name]:-}" ] && active+=("$name")
done

# settings_of NAME: the settings a row is measured in.
settings_of() {
  case "$1" in
    anchor-*) echo 1t ;;
    *) if [ "$two_cores" = 1 ]; then echo 1t all 2c; else echo 1t all; fi ;;
  esac
}

# timed OUT FILE CMD...: runs CMD with FILE on stdin; appends
# "wall_seconds cpu_seconds kilobytes" to OUT, or returns non-zero.
timed() {
  local out=$1 file=$2
  shift 2
  local t0 t1 rc=0
  t0=$EPOCHREALTIME
  "$timer" -f '%U %S %M' -o "$tmp/rss" "$@" < "$file" > /dev/null 2> "$tmp/err" || rc=$?
  t1=$EPOCHREALTIME
  [ "$rc" = 0 ] || return "$rc"
  echo "$t0 $t1 $(tail -n 1 "$tmp/rss")" | awk '{ printf "%.6f %.3f %d\n", $2 - $1, $3 + $4, $5 }' >> "$out"
}

# sample NAME SETTING: one pair, the floor then the conversion; appends
# "ratio wall cpu kilobytes" to $tmp/NAME.SETTING.
sample() {
  local name=$1 setting=$2 rc=0
  local -a cmd env_cmd
  read -r -a cmd <<< "${cmd_of[$name]}"
  case "$setting" in
    1t) env_cmd=(env TESSEL_THREADS=1) ;;
    all) env_cmd=(env -u TESSEL_THREADS) ;;
    2c) env_cmd=(env -u TESSEL_THREADS taskset -c 0,1) ;;
  esac
  : > "$tmp/pair"
  timed "$tmp/pair" "$txt" "$floor" || { skip[$name]="the floor failed"; return; }
  timed "$tmp/pair" "${input_of[$name]}" "${env_cmd[@]}" "${cmd[@]}" || rc=$?
  if [ "$rc" != 0 ]; then
    skip[$name]="exit $rc: $(head -c 60 "$tmp/err" | tr '\n' ' ')"
    return
  fi
  awk 'NR == 1 { f = $1 } NR == 2 { printf "%.4f %s %s %s\n", $1 / f, $1, $2, $3 }' "$tmp/pair" >> "$tmp/$name.$setting"
}

# Warm the page cache (and the floor, whose short runs a cold start would
# skew), then measure round-robin.
for name in "${active[@]}"; do cat "${input_of[$name]}" > /dev/null; done
"$floor" < "$txt" > /dev/null
log "measuring ${#active[@]} rows, $runs pairs per row and setting"
for ((r = 1; r <= runs; r++)); do
  for name in "${active[@]}"; do
    for setting in $(settings_of "$name"); do
      [ -n "${skip[$name]:-}" ] && continue
      sample "$name" "$setting"
    done
  done
done

# col FILE K: the median of column K of FILE.
col() {
  sort -g -k"$2","$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { if (NR == 0) exit 1;
    printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# peak NAME: the largest peak RSS (kB) over every run of the row.
peak() { cat "$tmp/$1".* | awk '{ if ($4 > m) m = $4 } END { print m + 0 }'; }
have() { [ -s "$tmp/$1.$2" ]; }

# Goals: wall on one thread (txt-txt, the others), with the default threads,
# on two cores; CPU with the default threads over CPU on one thread; peak
# RSS over the input.
goal_1t_txt=2 goal_1t=4 goal_all=1.5 goal_2c=3 goal_cpu=1.5 goal_rss=2

report=$work/last-run${mix/mixed/}.txt
report=${report/last-runfeed/last-run-feed}
fails=0
{
  echo "registry: $txt ($(stat -c %s "$txt") bytes, mix $mix), $runs pairs per row and setting, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg), $conv"
  echo "x_floor: wall over the floor's wall in the same pair (median). goals: 1t ${goal_1t_txt}x (txt-txt) / ${goal_1t}x, all ${goal_all}x, 2c ${goal_2c}x, cpu/1t ${goal_cpu}x, rss ${goal_rss}x"
  printf '%-11s %8s %8s %8s %8s %7s %9s %9s  %s\n' conversion 1t all 2c cpu/1t rss "MB/s 1t" "wall 1t" result
  for row in "${rows[@]}"; do
    read -r name in out <<< "$row"
    selected "$name" || continue
    if [ -n "${skip[$name]:-}" ] || ! have "$name" 1t; then
      printf '%-11s %s\n' "$name" "skipped (${skip[$name]:-no runs})"
      continue
    fi
    size=$(stat -c %s "${input_of[$name]}")
    r1=$(col "$tmp/$name.1t" 1)
    w1=$(col "$tmp/$name.1t" 2)
    c1=$(col "$tmp/$name.1t" 3)
    ra=- rc=- cr=-
    if have "$name" all; then
      ra=$(col "$tmp/$name.all" 1)
      cr=$(awk -v a="$(col "$tmp/$name.all" 3)" -v b="$c1" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    fi
    have "$name" 2c && rc=$(col "$tmp/$name.2c" 1)
    rss=$(awk -v kb="$(peak "$name")" -v sz="$size" 'BEGIN { printf "%.2f", kb * 1024 / sz }')
    line=$(awk -v n="$name" -v r1="$r1" -v ra="$ra" -v rc="$rc" -v cr="$cr" -v rss="$rss" -v w1="$w1" -v sz="$size" \
      -v g1t="$goal_1t_txt" -v g1="$goal_1t" -v ga="$goal_all" -v g2="$goal_2c" -v gc="$goal_cpu" -v gr="$goal_rss" '
      function show(v) { return v == "-" ? "-" : sprintf("%.2f", v) }
      BEGIN {
        res = ""
        if (n !~ /^anchor-/) {
          miss = ""
          if (r1 > (n == "txt-txt" ? g1t : g1)) miss = miss " 1t"
          if (ra != "-" && ra > ga) miss = miss " all"
          if (rc != "-" && rc > g2) miss = miss " 2c"
          if (cr != "-" && cr > gc) miss = miss " cpu"
          if (rss > gr) miss = miss " rss"
          res = miss == "" ? "pass" : "FAIL:" miss
        }
        printf "%-11s %8s %8s %8s %8s %7.2f %9.1f %9.3f  %s\n", n, show(r1), show(ra), show(rc), cr, rss, sz / 1e6 / w1, w1, res
      }')
    echo "$line"
    case "$line" in *FAIL*) fails=$((fails + 1)) ;; esac
  done
  # The converter against the libraries' own parsers, on one thread.
  for pair in "pb-txt anchor-pb libprotobuf's parser" "avro-txt anchor-avro avro-c's generic reader"; do
    read -r conv_row anchor_row what <<< "$pair"
    if have "$conv_row" 1t && have "$anchor_row" 1t; then
      a=$(col "$tmp/$conv_row.1t" 1)
      b=$(col "$tmp/$anchor_row.1t" 1)
      awk -v c="$conv_row" -v w="$what" -v a="$a" -v b="$b" 'BEGIN {
        printf "%s on one thread against %s alone: %.2fx against %.2fx the floor  %s\n", c, w, a, b, a < b ? "pass" : "FAIL" }'
      awk -v a="$a" -v b="$b" 'BEGIN { exit !(a >= b) }' && fails=$((fails + 1))
    fi
  done
  if [ -n "$txt2" ] && selected txt-txt && have txt-txt all; then
    : > "$tmp/double"
    for ((r = 1; r <= runs; r++)); do
      timed "$tmp/double.1x" "$txt" env -u TESSEL_THREADS "$conv" txt txt
      timed "$tmp/double.2x" "$txt2" env -u TESSEL_THREADS "$conv" txt txt
    done
    t1=$(col "$tmp/double.1x" 1); t2=$(col "$tmp/double.2x" 1)
    k1=$(awk '{ if ($3 > m) m = $3 } END { print m }' "$tmp/double.1x")
    k2=$(awk '{ if ($3 > m) m = $3 } END { print m }' "$tmp/double.2x")
    line=$(awk -v t1="$t1" -v t2="$t2" -v k1="$k1" -v k2="$k2" -v s1="$(stat -c %s "$txt")" -v s2="$(stat -c %s "$txt2")" 'BEGIN {
      ir = s2 / s1; tr = t2 / t1; mr = k2 / k1; lim = ir * 1.05
      printf "doubling txt-txt: input x%.2f, time x%.2f, peak RSS x%.2f (goal: at most x%.2f each)  %s\n",
        ir, tr, mr, lim, (tr <= lim && mr <= lim) ? "pass" : "FAIL" }')
    echo "$line"
    case "$line" in *FAIL) fails=$((fails + 1)) ;; esac
  fi
  if [ "$fails" = 0 ]; then echo "every measured row within its goals"; else echo "$fails rows outside their goals"; fi
} | tee "$report"
log "table saved in $report"

if [ "$micro" = 1 ]; then
  for b in "$bin"/bench/*_bench; do
    [ -x "$b" ] || continue
    log "== $b"
    "$b" --benchmark_min_time=0.5
  done
fi
