#!/usr/bin/env bash
# Whole-process measurement of the converter against the floor reader.
#
#   bench/run.sh [--runs N] [--mb N] [--seed S] [--only LIST] [--no-double] [--micro]
#                [--threads N] [--bin DIR]
#
#   --runs N     timed runs of each row (default 5, or $BENCH_RUNS)
#   --mb N       size of the synthetic registry in millions of bytes
#                (default 100, or $BENCH_MB)
#   --seed S     seed of the registry generator (default 1, or $BENCH_SEED)
#   --only LIST  comma-separated conversions to run, e.g. txt-txt,pb-txt
#   --no-double  skip the doubling check (txt to txt on a registry twice as large)
#   --micro      also run the Google Benchmark executables afterwards
#   --threads N  run the conversions with TESSEL_THREADS=N (default: unset,
#                the machine's)
#   --bin DIR    the build tree whose converter, floor and generator run
#                (default build/default), e.g. another checkout's, to put
#                two builds side by side in one sitting
#
# It builds nothing: `./dev bench` builds the default preset and then runs
# this. The registry is generated into build/bench/ once; the pb, fbs and
# avro inputs are made from it with the converter itself (again whenever the
# converter is newer than they are). A conversion whose codec is not built
# into the converter is listed as skipped.
#
# Every run is a whole process reading standard input from a file and
# writing to /dev/null. Runs go round-robin over the rows, so a slow spell of
# this shared machine hits every row alike. Times are the median wall time;
# memory is the largest peak RSS over the runs (GNU time's %M). What counts
# are the ratios: time to the floor's median in the same session, memory to
# the size of the row's own input. CPU is user plus system time, summed over
# the threads (its median). MB here is 10^6 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-5}
mb=${BENCH_MB:-100}
seed=${BENCH_SEED:-1}
only=""
double=1
micro=0
threads=""
bin=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mb) mb=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-double) double=0; shift ;;
    --micro) micro=1; shift ;;
    --threads) threads=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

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
mkdir -p "$work"
tmp=$(mktemp -d "$work/tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

log() { printf '%s\n' "$*" >&2; }

# gen_input MB: the registry of that size, generated when missing or older
# than the generator.
gen_input() {
  local f="$work/registry-${1}mb-s${seed}.txt"
  if [ ! -s "$f" ] || [ "$gen" -nt "$f" ]; then
    log "generating $f"
    "$gen" --mb "$1" --seed "$seed" -o "$f.part"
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

# The rows: name, input format, output format, time goal, memory goal
# (multiples of the floor's time and of the input size).
rows=(
  "floor    txt  -    -   -"
  "txt-txt  txt  txt  2   2"
  "txt-pb   txt  pb   3   3"
  "txt-fbs  txt  fbs  3   3"
  "txt-avro txt  avro 3   3"
  "fbs-txt  fbs  txt  2.5 3"
  "pb-txt   pb   txt  4   3"
  "avro-txt avro txt  4   3"
)
# The doubled registry is judged against the single one, below the table;
# the floor on it shows how this machine itself scales.
[ -n "$txt2" ] && rows+=("floor@2x txt2 -   -   -" "txt-txt@2x txt2 txt -   -")

selected() {
  [ -z "$only" ] && return 0
  [ "${1%@2x}" = floor ] && return 0
  case ",$only," in *",${1%@2x},"*) return 0 ;; esac
  return 1
}

declare -A input_of cmd_in cmd_out skip
active=()
for row in "${rows[@]}"; do
  read -r name in out _ _ <<< "$row"
  selected "$name" || continue
  if [ "$in" = txt2 ]; then
    input_of[$name]=$txt2
  else
    input_of[$name]=${inputs[$in]}
  fi
  cmd_in[$name]=$in
  cmd_out[$name]=$out
  if [ -z "${input_of[$name]}" ]; then
    skip[$name]="no $in input: ${why[$in]}"
  elif [ "$out" != - ] && [ "$out" != txt ] && [ -z "${inputs[$out]}" ]; then
    skip[$name]="no $out codec: ${why[$out]}"
  else
    active+=("$name")
  fi
done

if [ -n "$threads" ]; then export TESSEL_THREADS=$threads; else unset TESSEL_THREADS; fi

# run_once NAME: one timed run; appends "seconds cpu_seconds kilobytes" to $tmp/NAME, or
# marks the row failed with the first bytes of its error output.
run_once() {
  local name=$1 in=${cmd_in[$1]} out=${cmd_out[$1]} file=${input_of[$1]}
  [ "$in" = txt2 ] && in=txt
  local -a cmd
  if [ "${name%@2x}" = floor ]; then cmd=("$floor"); else cmd=("$conv" "$in" "$out"); fi
  local t0 t1 rc=0
  t0=$EPOCHREALTIME
  "$timer" -f '%U %S %M' -o "$tmp/rss" "${cmd[@]}" < "$file" > /dev/null 2> "$tmp/err" || rc=$?
  t1=$EPOCHREALTIME
  if [ "$rc" != 0 ]; then
    skip[$name]="exit $rc: $(head -c 60 "$tmp/err" | tr '\n' ' ')"
    return
  fi
  echo "$t0 $t1 $(tail -n 1 "$tmp/rss")" | awk '{ printf "%.6f %.2f %d\n", $2 - $1, $3 + $4, $5 }' >> "$tmp/$name"
}

# Warm the page cache (and the floor, whose short runs a cold start would
# skew), then measure round-robin.
for name in "${active[@]}"; do cat "${input_of[$name]}" > /dev/null; done
"$floor" < "$txt" > /dev/null
log "measuring ${#active[@]} rows, $runs runs each"
for ((r = 1; r <= runs; r++)); do
  for name in "${active[@]}"; do
    [ -n "${skip[$name]:-}" ] && continue
    run_once "$name"
  done
done

# stats NAME: "median_seconds max_kilobytes median_cpu_seconds".
stats() {
  local cpu
  cpu=$(sort -n -k2,2 "$tmp/$1" | awk '{ c[NR] = $2 } END { printf "%.3f", NR % 2 ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2 }')
  sort -n -k1,1 "$tmp/$1" | awk -v cpu="$cpu" '{ t[NR] = $1; if ($3 > m) m = $3 }
    END { med = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.6f %d %s\n", med, m, cpu }'
}

floor_time=""
floor_cpu=""
if [ -z "${skip[floor]:-}" ] && [ -s "$tmp/floor" ]; then
  read -r floor_time _ floor_cpu <<< "$(stats floor)"
fi

report=$work/last-run.txt
fails=0
{
  echo "registry: $txt ($(stat -c %s "$txt") bytes), $runs runs each, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg), TESSEL_THREADS=${threads:-unset}, $conv"
  printf '%-11s %9s %9s %9s %8s %8s %9s %12s  %s\n' conversion median_s cpu_s "MB/s" x_floor cpu/fl rss/input goal result
  for row in "${rows[@]}"; do
    read -r name in out tgoal mgoal <<< "$row"
    selected "$name" || continue
    if [ -n "${skip[$name]:-}" ] || [ ! -s "$tmp/$name" ]; then
      printf '%-11s %s\n' "$name" "skipped (${skip[$name]:-no runs})"
      continue
    fi
    read -r med kb cpu <<< "$(stats "$name")"
    size=$(stat -c %s "${input_of[$name]}")
    line=$(awk -v t="$med" -v c="$cpu" -v kb="$kb" -v sz="$size" -v ft="$floor_time" -v fc="$floor_cpu" -v tg="$tgoal" -v mg="$mgoal" -v n="$name" '
      BEGIN {
        mbs = sz / 1e6 / t; mem = kb * 1024 / sz
        xf = ft != "" && n !~ /@2x$/ ? sprintf("%.2f", t / ft) : "-"
        xc = fc != "" && fc > 0 && n !~ /@2x$/ ? sprintf("%.2f", c / fc) : "-"
        if (tg == "-") { goal = "-"; res = "" }
        else {
          goal = sprintf("%sx/%sx", tg, mg)
          if (ft == "") res = "no floor"
          else res = (t / ft <= tg + 0 && mem <= mg + 0) ? "pass" : "FAIL"
        }
        printf "%-11s %9.3f %9.2f %9.1f %8s %8s %9.2f %12s  %s\n", n, t, c, mbs, xf, xc, mem, goal, res
      }')
    echo "$line"
    case "$line" in *FAIL) fails=$((fails + 1)) ;; esac
  done
  if [ -n "$txt2" ] && [ -s "$tmp/txt-txt" ] && [ -s "$tmp/txt-txt@2x" ] && selected txt-txt; then
    read -r t1 k1 _ <<< "$(stats txt-txt)"
    read -r t2 k2 _ <<< "$(stats txt-txt@2x)"
    s1=$(stat -c %s "$txt")
    s2=$(stat -c %s "$txt2")
    fr="-"
    if [ -s "$tmp/floor" ] && [ -s "$tmp/floor@2x" ]; then
      read -r f1 _ <<< "$(stats floor)"
      read -r f2 _ <<< "$(stats floor@2x)"
      fr=$(awk -v a="$f1" -v b="$f2" 'BEGIN { printf "x%.2f", b / a }')
    fi
    line=$(awk -v t1="$t1" -v t2="$t2" -v k1="$k1" -v k2="$k2" -v s1="$s1" -v s2="$s2" -v fr="$fr" 'BEGIN {
      tr = t2 / t1; mr = k2 / k1; ir = s2 / s1
      printf "doubling txt-txt: input x%.2f, time x%.2f, peak RSS x%.2f (goal: at most x%.2f each; the floor took %s)  %s\n",
        ir, tr, mr, ir, fr, (tr <= ir && mr <= ir) ? "pass" : "FAIL" }')
    echo "$line"
    case "$line" in *FAIL) fails=$((fails + 1)) ;; esac
  fi
  if [ "$fails" = 0 ]; then echo "every measured row within its goal"; else echo "$fails rows outside their goals"; fi
} | tee "$report"
log "table saved in $report"

if [ "$micro" = 1 ]; then
  for b in "$bin"/bench/*_bench; do
    [ -x "$b" ] || continue
    log "== $b"
    "$b" --benchmark_min_time=0.5
  done
fi
