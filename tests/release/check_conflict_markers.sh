#!/usr/bin/env bash
# Fails when a tracked file still holds a line that git writes for a merge
# conflict: "<<<<<<< ours", "=======", "||||||| base" or ">>>>>>> theirs", each
# alone at the start of a line (seven characters, then a space or the end).
# Outside a git checkout (a source archive) every regular file is read.
# Usage: check_conflict_markers.sh SOURCE-DIR
set -uo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 SOURCE-DIR" >&2; exit 2; }
cd "$1" || exit 2

pattern='^(<<<<<<<|=======|\|\|\|\|\|\|\||>>>>>>>)( |$)'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  found="$(git grep -I -n -E "$pattern" -- . 2>/dev/null)"
else
  found="$(grep -r -I -n -E "$pattern" --exclude-dir=build --exclude-dir=node_modules --exclude-dir=.git . 2>/dev/null)"
fi
if [ -n "$found" ]; then
  echo "FAIL: merge-conflict markers left in tracked files:"
  echo "$found"
  exit 1
fi
echo "ok: no merge-conflict markers in the tracked files"
