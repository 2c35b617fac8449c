# zsh -f zsh_complete.zsh <completion dir> <command line>: what zsh's completion system offers for the
# command line, one match a line, sorted. It types the line into an interactive zsh on a pseudo-terminal
# (zpty) and presses Tab; every match the completion functions add is also written to a file.
zmodload zsh/zpty
local dir=$1 line=$2 out=$(mktemp) chunk
# The shell in the pty stops when its output is not read: read it while waiting for `$1` to appear.
wait_for() {
  for i in {1..200}; do
    while zpty -r -t z chunk; do :; done
    [[ -e $1 ]] && return 0
    sleep 0.05
  done
  return 1
}
zpty z zsh -f -i
zpty -w z "PROMPT=''; fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D; setopt nobeep"
# Every match the completion functions add is written to a file as well.
# (Calls that only sort or filter candidates, with -O, -A or -D, add nothing and pass straight through.)
zpty -w z "compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; local -a hits; builtin compadd -O hits \"\$@\"; (( \$#hits )) && print -rl -- \"\${hits[@]}\" >> $out; builtin compadd \"\$@\"; }"
zpty -w z "zle -C capture complete-word _main_complete; bindkey '^I' capture; : > $out.ready"
wait_for $out.ready || { echo "zsh did not start" >&2; exit 1; }
zpty -w -n z "$line"$'\t'
sleep 0.3
zpty -w -n z $'\C-u'
zpty -w z "print -r -- > $out.done"
wait_for $out.done || { echo "zsh did not complete" >&2; exit 1; }
zpty -d z
[[ -e $out ]] && sort -u $out
rm -f $out $out.ready $out.done
