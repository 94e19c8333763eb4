#!/usr/bin/env zsh
# Prints what zsh's completion system offers when TAB is pressed at the end
# of each command line: a line "## LINE", then the offers, one a line. One
# interactive zsh in a pseudo-terminal loads the completions in DIR; its
# compadd is wrapped to write out every match.
# Usage: zsh -f zsh_complete.zsh DIR LINE...
zmodload zsh/zpty || exit 2
local dir=$1 hits=$(mktemp) out line
shift
zpty shell zsh -f -i
# The prompt marks that the line editor is up: keys sent before it reach a
# terminal still in cooked mode, which would take a C-u as its own kill
# character and drop the line, TAB and all. (The mark is written split so
# that the echo of this line does not match it.)
zpty -w shell "PS1='ZLE''UP> ' PROMPT2='' RPROMPT=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "compadd() { local -a found; builtin compadd -O found \"\$@\"; print -rl -- \$found >>${(q)hits}; builtin compadd \"\$@\" }"
zpty -w shell 'print SET""UP'
zpty -r -m shell out '*SETUP*ZLEUP> *'
for line in "$@"; do
  # TAB, then clear the line (C-a C-k, which the terminal leaves alone) and
  # print a mark: once the mark is out, the completion has run; once the
  # prompt follows it, the line editor reads keys again.
  zpty -w -n shell "$line"$'\t\C-a\C-k'
  zpty -w shell 'print COMPLETION""DONE'
  zpty -r -m shell out '*COMPLETIONDONE*ZLEUP> *'
  print -r -- "## $line"
  sort -u $hits | grep -v '^$'
  : >$hits
done
zpty -d shell
rm -f $hits
