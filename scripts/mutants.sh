#!/usr/bin/env bash
# A mutation check of the test suite, run by hand: each mutant of scripts/mutants.txt is one
# small, plausible fault. It is put into a scratch copy of the committed tree alone, the ci build
# is brought up to date and the quick stage's tests run (the layout check aside); then the file
# is restored. Every mutant is reported as
#   caught    PACKAGE  FILE: what a user would see  [the failing tests]
#   survived  PACKAGE  FILE: what a user would see
#   stale     PACKAGE  FILE: its text is no longer in the file exactly once
#   unbuilt   PACKAGE  FILE: the mutant of a C++ or CMake file does not compile (a fault of the
#                      table, not a catch)
# and a count by package closes the run. A template, or the template compiler, that stops the
# build is caught by "the build": the compiler refused what it was given.
#
#   scripts/mutants.sh              every mutant
#   scripts/mutants.sh WORD...      only the mutants whose file or line names one of the words
#   scripts/mutants.sh --stale      only tell which mutants no longer apply; builds nothing
#
# The scratch copy (build/mutants, or MUTANTS_DIR) keeps its build folder between mutants and
# runs, so a mutant costs an incremental build. Run it under taskset like every build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
table=$root/scripts/mutants.txt
scratch=${MUTANTS_DIR:-$root/build/mutants}
jobs=$(nproc)
staleOnly=0
words=()
for a in "$@"; do
  case "$a" in
    --stale) staleOnly=1 ;;
    -*) echo "usage: scripts/mutants.sh [--stale] [WORD...]" >&2; exit 2 ;;
    *) words+=("$a") ;;
  esac
done

# The package of a file: the longest folder of a qm_package line that holds it, else its folder.
mapfile -t packageDirs < <(sed -nE 's/^qm_package\([a-z_]+ +([a-z/_]+).*/\1/p' CMakeLists.txt | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2)
packageOf() {
  local d
  for d in "${packageDirs[@]}"; do [[ $1 == "$d"/* ]] && { echo "$d"; return; }; done
  dirname "$1"
}

# The table: records of four lines, "FILE", "- TEXT", "+ TEXT" (a lone "+ " puts in nothing), "=
# WHAT A USER SEES", with blank lines and "#" comments between them.
files=() froms=() tos=() sees=()
{
  file="" from="" to=""
  while IFS= read -r line || [[ -n $line ]]; do
    case "$line" in
      '#'* | '') continue ;;
      '- '*) from=${line:2} ;;
      '+ '*) to=${line:2} ;;
      '= '*)
        [[ -n $file && -n $from ]] || { echo "mutants.txt: a record without file or text before: $line" >&2; exit 2; }
        files+=("$file") froms+=("$from") tos+=("$to") sees+=("${line:2}")
        file="" from="" to="" ;;
      *) file=$line ;;
    esac
  done
} <"$table"

selected() {
  ((${#words[@]} == 0)) && return 0
  local w
  for w in "${words[@]}"; do [[ "$1" == *"$w"* ]] && return 0; done
  return 1
}

# Replaces the one occurrence of FROM in FILE by TO; status 3 when FROM is not there exactly once.
apply() {
  python3 - "$@" <<'EOF'
import sys
path, old, new, write = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
text = open(path, encoding="utf-8").read()
if text.count(old) != 1:
    sys.exit(3)
if write:
    open(path, "w", encoding="utf-8").write(text.replace(old, new))
EOF
}

if ((staleOnly)); then
  for i in "${!files[@]}"; do
    selected "${files[i]} ${froms[i]} ${sees[i]}" || continue
    apply "${files[i]}" "${froms[i]}" "${tos[i]}" 0 || printf 'stale     %-30s %s: %s\n' "$(packageOf "${files[i]}")" "${files[i]}" "${froms[i]}"
  done
  exit 0
fi

# The scratch copy follows the committed HEAD; files the checkout does not change keep their
# times, so the build stays incremental.
tree=$scratch/tree
if [[ ! -d $tree/.git ]]; then
  mkdir -p "$scratch"
  git clone -q --shared --no-checkout "$root" "$tree"
fi
git -C "$tree" fetch -q "$root" HEAD
git -C "$tree" checkout -q --force --detach FETCH_HEAD
git -C "$tree" clean -qfdx -e /build/
echo "== scratch copy at $(git -C "$tree" rev-parse --short HEAD)"

cd "$tree"
build() { cmake --build --preset ci -j"$jobs" >"$scratch/build.log" 2>&1; }
# The failing tests' names, one line; empty when all pass.
tests() {
  local out
  out=$(ctest --preset ci -j"$jobs" -LE slow --timeout 120 2>&1) && return 0
  sed -n '/The following tests FAILED/,$p' <<<"$out" | sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/p' | tr '\n' ' '
  return 1
}
cmake --preset ci >/dev/null
build || { echo "the unchanged tree does not build; see $scratch/build.log" >&2; exit 1; }
if failed=$(tests); then :; else
  echo "the unchanged tree fails its tests: $failed" >&2
  exit 1
fi

declare -A caught survived
report() { printf '%-9s %-30s %s: %s%s\n' "$1" "$2" "$3" "$4" "${5:+  [$5]}"; }
for i in "${!files[@]}"; do
  f=${files[i]}
  selected "$f ${froms[i]} ${sees[i]}" || continue
  pkg=$(packageOf "$f")
  caught[$pkg]=${caught[$pkg]:-0} survived[$pkg]=${survived[$pkg]:-0}
  if ! apply "$f" "${froms[i]}" "${tos[i]}" 1; then
    report stale "$pkg" "$f" "${froms[i]}"
    survived[$pkg]=$((survived[$pkg] + 1))
    continue
  fi
  if ! build; then
    if [[ $f == *.html || $f == *.py ]]; then
      report caught "$pkg" "$f" "${sees[i]}" "the build"
      caught[$pkg]=$((caught[$pkg] + 1))
    else
      report unbuilt "$pkg" "$f" "${sees[i]}"
      survived[$pkg]=$((survived[$pkg] + 1))
    fi
  elif failed=$(tests); then
    report survived "$pkg" "$f" "${sees[i]}"
    survived[$pkg]=$((survived[$pkg] + 1))
  else
    report caught "$pkg" "$f" "${sees[i]}" "$failed"
    caught[$pkg]=$((caught[$pkg] + 1))
  fi
  git checkout -q -- "$f"
done
# The restored files are built again, so that the copy's build matches its sources.
build || true

echo "== by package: caught / not caught (survived, stale or unbuilt)"
for pkg in $(printf '%s\n' "${!caught[@]}" | sort); do
  printf '%-30s %3d %3d\n' "$pkg" "${caught[$pkg]}" "${survived[$pkg]}"
done
