#!/usr/bin/env bash
# The man page and the three shell completions name every command word and option the program
# accepts, and the completions work in their shells: bash through its completion functions, fish
# with `complete -C`, zsh at least loads its file. The words and options come from the program's
# own help texts, so a new one that the documents lack fails here.
# Needs TARNU_HOST_EXE and TARNU_SOURCE_DIR (set by CTest); bash-completion, fish and zsh.
set -euo pipefail
: "${TARNU_HOST_EXE:?}" "${TARNU_SOURCE_DIR:?}"
src=$TARNU_SOURCE_DIR
man=$src/doc/tarnu-native-host.1.scd
bash_file=$src/completions/tarnu-native-host.bash
fish_file=$src/completions/tarnu-native-host.fish
zsh_file=$src/completions/_tarnu-native-host
failures=0
fail() {
  echo "docs_test: $*" >&2
  failures=$((failures + 1))
}

usage=$("$TARNU_HOST_EXE" --help)
summary=$("$TARNU_HOST_EXE" help commands)
doctor_usage=$("$TARNU_HOST_EXE" doctor --no-such-option 2>&1 >/dev/null | grep "^usage:" || true)
# Command words: the registration ones from the usage, the client's from its summary, and the
# words the entry answers itself (--browser is the documented alias of --browsers).
words=$( { sed -n 's/^  tarnu-native-host \([a-z]*\) .*/\1/p' <<<"$usage"
           sed -n 's/^  \([a-z]\+\)\b.*/\1/p' <<<"$summary"
           echo doctor help version; } | sort -u)
options=$( { grep -o -- '--[a-z][a-z-]*' <<<"$usage$summary$doctor_usage"; echo --browser; } | sort -u)
[[ $(wc -w <<<"$words") -ge 19 ]] || fail "too few command words found: $words"
[[ $doctor_usage == *--json* ]] || fail "doctor's usage line was not found"
[[ $(wc -w <<<"$options") -ge 20 ]] || fail "too few options found: $options"

for w in $words; do
  grep -q -- "\*$w\*" "$man" || fail "the man page lacks the command $w"
  for f in "$bash_file" "$fish_file" "$zsh_file"; do
    grep -qw -- "$w" "$f" || fail "$(basename "$f") lacks the command $w"
  done
done
for o in $options; do
  grep -q -- "\*$o\*" "$man" || fail "the man page lacks the option $o"
  for f in "$bash_file" "$zsh_file"; do
    grep -q -- "$o\b" "$f" || fail "$(basename "$f") lacks the option $o"
  done
  grep -q -- "-l ${o#--}\b" "$fish_file" || fail "tarnu-native-host.fish lacks the option $o"
done
for v in TARNU_DATA_DIR TARNU_APP_PATH TARNU_EXTENSION_IDS TARNU_HOST_DEBUG XDG_CONFIG_HOME XDG_DATA_HOME NO_COLOR; do
  grep -q "\*$v\*" "$man" || fail "the man page lacks the variable $v"
done

# bash: what the completion function offers for a command line.
bash_complete() {
  bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _tarnu_native_host tarnu-native-host "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_file" "$@" | sort | tr '\n' ' '
}
check() {
  local shell=$1 expected=$2 got=$3
  [[ $got == "$expected" ]] || fail "$shell: expected [$expected], got [$got]"
}
check bash "doctor " "$(bash_complete tarnu-native-host do)"
check bash "register remove resume " "$(bash_complete tarnu-native-host re)"
check bash "chrome,firefox " "$(bash_complete tarnu-native-host register --browsers chrome,fir)"
check bash "failed finished " "$(bash_complete tarnu-native-host list --status f)"
check bash "audio " "$(bash_complete tarnu-native-host add x --quality a)"
check bash "--json " "$(bash_complete tarnu-native-host doctor --)"
check bash "start stop " "$(bash_complete tarnu-native-host queue '')"

# fish: `complete -C` with the file loaded.
fish_complete() {
  fish --no-config -c "source $fish_file; complete -C '$1'" | cut -f1 | sort | tr '\n' ' '
}
check fish "doctor " "$(fish_complete 'tarnu-native-host doc')"
check fish "chrome,firefox " "$(fish_complete 'tarnu-native-host register --browsers chrome,fir')"
check fish "failed finished " "$(fish_complete 'tarnu-native-host list --status f')"
check fish "--json " "$(fish_complete 'tarnu-native-host doctor --j')"

# zsh: the file loads into the completion system without an error.
zsh_out=$(zsh -f -c "fpath=($(dirname "$zsh_file") \$fpath); autoload -Uz compinit; compinit -u -D
  [[ \${_comps[tarnu-native-host]} == _tarnu-native-host ]] || { echo 'compinit did not bind it'; exit 1; }
  autoload +X _tarnu-native-host && echo loaded" 2>&1 || true)
[[ $zsh_out == loaded ]] || fail "zsh: $zsh_out"

((failures == 0)) || exit 1
echo "docs_test: passed"
