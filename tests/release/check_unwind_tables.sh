#!/usr/bin/env bash
# Checks with readelf that every unwind entry (FDE) of the programs covers at
# least one byte of code. An empty entry that shares its address with the
# entry of the code there hides that code from the unwinder, which then
# aborts the program when an exception passes through it, instead of letting
# the exception reach its handler.
# Usage: check_unwind_tables.sh PROGRAM...
set -uo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }

failures=0
for p in "$@"; do
  name="$(basename "$p")"
  frames="$(readelf --debug-dump=frames "$p" 2>/dev/null)" || { echo "FAIL: $name: readelf cannot read it"; failures=$((failures + 1)); continue; }
  total="$(grep -cE ' FDE cie=' <<<"$frames")"
  empty="$(grep -E ' FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\1$' <<<"$frames")"
  if [ "$total" -eq 0 ]; then
    echo "FAIL: $name: no unwind entries at all"
    failures=$((failures + 1))
  elif [ -n "$empty" ]; then
    echo "FAIL: $name: $(wc -l <<<"$empty") of $total unwind entries cover no code, first: $(head -n 1 <<<"$empty")"
    failures=$((failures + 1))
  else
    echo "ok:   $name: all $total unwind entries cover code"
  fi
done
exit $((failures > 0))
