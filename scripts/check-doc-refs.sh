#!/usr/bin/env bash
# Checks that what the docs name exists in the tree: every relative link, every
# `path` (test -e; `build/...` paths by their source folder, folders of src/
# also without the src/ prefix), every `identifier` (each part of `A::b`, a
# snake_case name, a kConstant, a CamelCase type, an --option: a word of the
# tracked sources, docs left out) and every thread name `ostrel-*` (as the
# string the code sets). Prints what it could not find, with file and line,
# and exits 1 when anything is missing.
# Fenced code blocks, texts with spaces (commands, log lines) and placeholders
# (`<folder>`, `{{MEASURE: ...}}`) are skipped, except the repository paths in
# a command.
#
#   scripts/check-doc-refs.sh [FILE.md ...]    (default: the tree's docs)
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(README.md CONTRIBUTING.md docs/ARCHITECTURE.md bench/README.md)

missing=0
checked=0
where() { echo "$1:$2: $3 not found" >&2; missing=$((missing + 1)); }

# Every word of the tree's sources, read once.
declare -A words=()
while IFS= read -r w; do words[$w]=1; done < <(
  git ls-files -z -- src tests bench scripts cmake CMakeLists.txt fuzz ':!*.md' ':!scripts/check-doc-refs.sh' |
    xargs -0 cat -- 2>/dev/null |
    grep -aoE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)
in_tree() { [ -n "${words[$1]:-}" ]; }
# Counts one reference checked; always true.
count() { checked=$((checked + 1)); }

check_path() {  # doc line path
  count
  local p=${3%/} p2
  p=${p%[.,;:]}
  case "$p" in
    build|build-asan|build-tsan) return ;;  # build output, not in a clone
    build/*) p2=${p#build/}; p2=${p2%/*}; [ -e "$p2" ] || where "$1" "$2" "$3"; return ;;
  esac
  if compgen -G "$p" >/dev/null || compgen -G "src/$p" >/dev/null; then return; fi
  where "$1" "$2" "$3"
}

check_token() {  # doc line token
  local t=$3 word part
  case "$t" in *'<'*|*'{{'*|*'://'*|*'\'*|'') return ;; esac
  if [[ "$t" == *' '* ]]; then  # a command or a text: only its repository paths
    for word in $t; do
      [[ "$word" =~ ^(src|tests|bench|scripts|docs|cmake|fuzz|build|\.ci)/[^\<]*$ ]] && check_path "$1" "$2" "$word"
    done
    return
  fi
  if [[ "$t" =~ ^ostrel(-[a-z]+)$ ]] && count; then
    git grep -qF "\"$t\"" -- src || where "$1" "$2" "thread name $t"
  elif [[ "$t" =~ ^--[a-z] ]] && count; then  # the settings' options are their field names
    t=${t%%=*}
    part=${t#--}
    [[ "$t" =~ ^--(gtest|benchmark)_ ]] || in_tree "${part//-/_}" || git grep -qF -e "$t" -- src bench scripts ||
      where "$1" "$2" "$t"
  elif [[ "$t" =~ ^([A-Za-z_][A-Za-z0-9_]*)/[0-9]+$ ]] && count; then  # a benchmark case and its argument
    in_tree "${BASH_REMATCH[1]}" || where "$1" "$2" "$t"
  elif [[ "$t" =~ ^[A-Za-z0-9_.*-]+(/[A-Za-z0-9_.*-]*)+$ || "$t" =~ ^\.(ci|clang-format)$ ]]; then
    check_path "$1" "$2" "$t"
  elif [[ "$t" =~ ^[A-Za-z0-9_-]+\.(hpp|cpp|sh|md)$ ]] && count; then
    [ -n "$(git ls-files -- "$t" "*/$t")" ] || where "$1" "$2" "$t"
  elif [[ "$t" =~ ^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?$ ]]; then
    t=${t%'()'}
    if [[ "$t" == *::* || "$t" == *_* || "$t" =~ ^k[A-Z] || "$t" =~ ^[A-Z][a-z0-9]+[A-Z] ]] && count; then
      for part in ${t//::/ }; do in_tree "$part" || { where "$1" "$2" "$t"; break; }; done
    fi
  fi
}

# "line<TAB>link|token<TAB>text" for each relative link and `token` outside
# fenced blocks, one awk per file.
refs() {
  awk '/^[[:space:]]*```/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      while (match(line, /\]\([^)#:]+\)/)) {
        print FNR "\tlink\t" substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
      line = $0
      while (match(line, /`[^`]+`/)) {
        print FNR "\ttoken\t" substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

for doc in "${docs[@]}"; do
  dir=$(dirname "$doc")
  while IFS=$'\t' read -r n kind text; do
    if [ "$kind" = link ]; then
      count
      [ -e "$dir/$text" ] || where "$doc" "$n" "link $text"
    else
      check_token "$doc" "$n" "$text"
    fi
  done < <(refs "$doc")
done

if [ "$missing" -gt 0 ]; then
  echo "check-doc-refs: $missing of $checked references not found" >&2
  exit 1
fi
echo "check-doc-refs: all $checked references of ${docs[*]} found"
