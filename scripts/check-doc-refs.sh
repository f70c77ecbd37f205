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
# a command. A path is looked for from the repository's root and from the
# doc's own folder. Not checked: figures, names outside backticks, lowercase
# words without an underscore and names with one capital (`race`, `Pool`),
# links with `#` or `:`; a name is found as a word anywhere in the sources,
# not in the file or the type the doc puts it in.
#
# A settings table (a table with the columns "option", "... variable" and
# "default"; README.md must have one) is compared with --help of the built
# worker (build/src/ostrel, or under $OSTREL_BUILD_DIR): each setting --help
# lists has exactly one row, whose option cell is `--option` (the positional:
# positional `NAME`), whose variable cell is `VARIABLE` as in "(env:
# VARIABLE)", and whose default cell starts with `X` as in "[default: X]",
# or, where --help gives no default or [default: ""], with the word empty,
# absent or none ([required]: with "none: required"); no row names an option
# --help does not list.
#
#   scripts/check-doc-refs.sh [FILE.md ...]    (default: the tree's docs)
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
docs=("$@")
[ ${#docs[@]} -gt 0 ] || docs=(README.md CONTRIBUTING.md docs/ARCHITECTURE.md bench/README.md fuzz/README.md)
build_dir=${OSTREL_BUILD_DIR:-build}

missing=0
checked=0
wrong=0
where() { echo "$1:$2: $3 not found" >&2; missing=$((missing + 1)); }
differs() { echo "$1:$2: $3" >&2; wrong=$((wrong + 1)); }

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
    build|build-asan|build-tsan|build-fuzz) return ;;  # build output, not in a clone
    build/*) p2=${p#build/}; p2=${p2%/*}; [ -e "$p2" ] || where "$1" "$2" "$3"; return ;;
  esac
  if compgen -G "$p" >/dev/null || compgen -G "src/$p" >/dev/null || compgen -G "$(dirname "$1")/$p" >/dev/null; then
    return
  fi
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
  elif [[ "$t" =~ ^[A-Za-z0-9_-]+\.(hpp|cpp|sh|md|py|txt)$ ]] && count; then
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

# "option<TAB>variable<TAB>default" for each setting of --help, the default
# being "=X" for [default: X], "required" or "none" (no default or "").
help_settings() {
  awk 'match($0, /\(env: [A-Za-z0-9_]+\)/) {
      option = $1
      env = substr($0, RSTART + 6, RLENGTH - 7)
      if (index($0, "[required]")) def = "required"
      else if (match($0, /\[default: [^]]*\]/) && substr($0, RSTART + 10, RLENGTH - 11) != "\"\"")
        def = "=" substr($0, RSTART + 10, RLENGTH - 11)
      else def = "none"
      print option "\t" env "\t" def
    }'
}

# "line option variable default" for each row of a settings table, split
# by the unit separator (\037: an empty cell stays a field), the cells
# trimmed and the option cell as its name, or "?cell" when it is not
# `--option` or positional `NAME`; the table's header line as "line header".
table_rows() {
  awk -F'|' -v OFS='\037' '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    /^[[:space:]]*```/ { fenced = !fenced; next }
    fenced { next }
    !/^[[:space:]]*\|/ { o = 0; next }
    !o {
      v = d = 0
      for (i = 2; i < NF; i++) {
        c = tolower(trim($i))
        if (c == "option") o = i
        else if (c ~ /variable/) v = i
        else if (c ~ /^default/) d = i
      }
      if (o && v && d) print FNR, "header"
      else o = 0
      next
    }
    trim($o) ~ /^:?-+:?$/ { next }
    {
      cell = trim($o)
      if (cell ~ /^`--[a-z0-9-]+`$/ || cell ~ /^positional `[A-Z_]+`$/) { sub(/^positional /, "", cell); gsub(/`/, "", cell) }
      else cell = "?" cell
      print FNR, cell, trim($v), trim($d)
    }' "$1"
}

# The settings table of `doc` against --help (read into `settings`).
check_settings_table() {  # doc
  local doc=$1 header='' n option var def env want rest
  local -A rows=() line_of=()
  while IFS=$'\037' read -r n option var def; do
    if [ "$option" = header ]; then header=$n; continue; fi
    count
    if [[ "$option" == '?'* ]]; then
      differs "$doc" "$n" "settings row names no option: '${option#?}' is not \`--option\` or positional \`NAME\`"
      continue
    fi
    if [ -z "${settings[$option]:-}" ]; then
      differs "$doc" "$n" "settings row for $option, which --help does not list"
      continue
    fi
    if [ -n "${rows[$option]:-}" ]; then
      differs "$doc" "$n" "a second settings row for $option (the first: line ${line_of[$option]})"
      continue
    fi
    rows[$option]=$var$'\037'$def
    line_of[$option]=$n
  done < <(table_rows "$doc")
  if [ -z "$header" ]; then
    [ "$doc" = README.md ] && differs "$doc" 1 "no settings table (columns option, ... variable, default)"
    return
  fi
  for option in "${setting_names[@]}"; do
    IFS=$'\t' read -r env want <<<"${settings[$option]}"
    if [ -z "${rows[$option]:-}" ]; then
      differs "$doc" "$header" "no settings row for $option (--help: env $env)"
      continue
    fi
    IFS=$'\037' read -r var def <<<"${rows[$option]}"
    n=${line_of[$option]}
    [ "$var" = "\`$env\`" ] || differs "$doc" "$n" "$option: variable '$var', --help says \`$env\`"
    case "$want" in
      =*) [[ "$def" == "\`${want#=}\`"* ]] ||
        differs "$doc" "$n" "$option: default '$def' does not start with \`${want#=}\` (--help)" ;;
      required) [[ "$def" == 'none: required'* ]] ||
        differs "$doc" "$n" "$option: default '$def' does not start with 'none: required' (--help: [required])" ;;
      none)
        rest=${def#empty}; rest=${rest#absent}; rest=${rest#none}
        [[ "$rest" != "$def" && ! "$rest" =~ ^[A-Za-z0-9_] ]] ||
          differs "$doc" "$n" "$option: default '$def' does not start with empty, absent or none (--help: no default or [default: \"\"])" ;;
    esac
  done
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

# The settings of --help, option -> "variable<TAB>default"; read only when a
# doc has a settings table.
declare -A settings=()
setting_names=()  # in the order of --help
tables=()
for doc in "${docs[@]}"; do
  [ "$doc" = README.md ] || [ -n "$(table_rows "$doc")" ] && tables+=("$doc")
done
if [ ${#tables[@]} -gt 0 ]; then
  bin=$build_dir/src/ostrel
  if [ ! -x "$bin" ]; then
    echo "check-doc-refs: $bin is not built, so the settings table of ${tables[*]} cannot be compared with" \
      "its --help (scripts/build.sh ostrel; OSTREL_BUILD_DIR names another build)" >&2
    exit 1
  fi
  bin=$(cd "$(dirname "$bin")" && pwd)/ostrel
  # Run where no .env is, so that a local one cannot change what it prints.
  help_dir=$(mktemp -d) || exit 2
  while IFS=$'\t' read -r option env def; do
    settings[$option]=$env$'\t'$def
    setting_names+=("$option")
  done < <(cd "$help_dir" && "$bin" --help 2>&1 | help_settings)
  rmdir "$help_dir"
  if [ ${#settings[@]} -eq 0 ]; then
    echo "check-doc-refs: $bin --help lists no setting (no '(env: NAME)')" >&2
    exit 1
  fi
  for doc in "${tables[@]}"; do check_settings_table "$doc"; done
fi

tables_text=${tables[*]:+; the settings table of ${tables[*]} against $bin --help}
if [ $((missing + wrong)) -gt 0 ]; then
  echo "check-doc-refs: $missing of $checked references not found, $wrong differences$tables_text" >&2
  exit 1
fi
echo "check-doc-refs: all $checked references of ${docs[*]} found$tables_text"
