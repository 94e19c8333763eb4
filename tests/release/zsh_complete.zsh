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
zpty -w shell "PS1='' PROMPT='' RPROMPT=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell "compadd() { local -a found; builtin compadd -O found \"\$@\"; print -rl -- \$found >>${(q)hits}; builtin compadd \"\$@\" }"
# Keys typed before the line editor is up would be lost: wait for it.
zpty -w shell 'print SET""UP'
zpty -r -m shell out '*SETUP*'
for line in "$@"; do
  # TAB, then clear the line and print a mark: once the mark is out, the
  # completion has run.
  zpty -w -n shell "$line"$'\t\C-e\C-u'
  zpty -w shell 'print COMPLETION""DONE'
  zpty -r -m shell out '*COMPLETIONDONE*'
  print -r -- "## $line"
  sort -u $hits | grep -v '^$'
  : >$hits
done
zpty -d shell
rm -f $hits
