#!/usr/bin/env bash
# Checks with readelf that the release programs are hardened as
# cmake/Hardening.cmake configured them:
#   - position-independent: ELF type DYN with the DF_1_PIE flag, and no text
#     relocations;
#   - full RELRO: a GNU_RELRO segment and immediate binding (BIND_NOW, NOW);
#   - with --packed: relative relocations packed into RELR, few left in RELA;
#   - the stack protector and _FORTIFY_SOURCE: the programs call
#     __stack_chk_fail and checked functions (__*_chk). OpenSSL's own objects
#     call those too, so the project's own objects (the archives after
#     --objects) must also reference them.
# Usage: check_hardening.sh [--packed] PROGRAM... --objects ARCHIVE...
set -uo pipefail

packed=0 programs=() objects=() into=programs
for arg in "$@"; do
  case "$arg" in
    --packed) packed=1 ;;
    --objects) into=objects ;;
    *) if [ "$into" = programs ]; then programs+=("$arg"); else objects+=("$arg"); fi ;;
  esac
done
[ "${#programs[@]}" -gt 0 ] && [ "${#objects[@]}" -gt 0 ] || { echo "usage: $0 [--packed] PROGRAM... --objects ARCHIVE..." >&2; exit 2; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

for p in "${programs[@]}"; do
  name="$(basename "$p")"
  header="$(readelf -hW "$p")" || { fail "$name: readelf cannot read it"; continue; }
  dynamic="$(readelf -dW "$p")"
  segments="$(readelf -lW "$p")"

  if grep -Eq '^ *Type: +DYN' <<<"$header" && grep -Eq '\(FLAGS_1\) .*\bPIE\b' <<<"$dynamic"; then
    pass "$name: position-independent (DYN, DF_1_PIE)"
  else
    fail "$name: not position-independent: $(grep -E 'Type:' <<<"$header") / $(grep -E 'FLAGS_1' <<<"$dynamic")"
  fi
  if grep -Eq '\(TEXTREL\)|\bTEXTREL\b' <<<"$dynamic"; then
    fail "$name: has text relocations"
  else
    pass "$name: no text relocations"
  fi

  if grep -Eq '^ *GNU_RELRO ' <<<"$segments"; then
    pass "$name: GNU_RELRO segment"
  else
    fail "$name: no GNU_RELRO segment"
  fi
  if grep -Eq '\(FLAGS\) .*\bBIND_NOW\b' <<<"$dynamic" && grep -Eq '\(FLAGS_1\) .*\bNOW\b' <<<"$dynamic"; then
    pass "$name: immediate binding (BIND_NOW, NOW)"
  else
    fail "$name: lazy binding: $(grep -E '\((FLAGS|FLAGS_1)\)' <<<"$dynamic" | tr -s ' ')"
  fi

  if [ "$packed" = 1 ]; then
    # The unpacked form holds one 24-byte RELA entry per relocation: tens of
    # thousands for these programs. Packed, the few left are the ones RELR
    # cannot express (symbol lookups in libc).
    rela_left="$(readelf -rW "$p" | awk '
      /^Relocation section/ { inside = ($0 ~ /\x27\.rela\.dyn\x27/) ; next }
      inside && /_RELATIVE/ { n++ }
      END { print n + 0 }')"
    if grep -Eq '\(RELR\) ' <<<"$dynamic" && [ "$rela_left" -lt 100 ]; then
      pass "$name: relative relocations packed (RELR; $rela_left left in RELA)"
    else
      fail "$name: relative relocations not packed: RELR $(grep -c '(RELR)' <<<"$dynamic"), $rela_left RELATIVE in .rela.dyn"
    fi
  fi

  symbols="$(readelf --dyn-syms -W "$p")"
  if grep -Eq ' __stack_chk_fail(@|$)' <<<"$symbols"; then
    pass "$name: calls __stack_chk_fail"
  else
    fail "$name: no __stack_chk_fail"
  fi
  checked="$(grep -Eo ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" | sort -u | wc -l)"
  if [ "$checked" -gt 0 ]; then
    pass "$name: calls $checked checked functions (__*_chk)"
  else
    fail "$name: no checked functions (__*_chk)"
  fi
done

for a in "${objects[@]}"; do
  name="$(basename "$a")"
  undefined="$(readelf -sW "$a" 2>/dev/null | awk '$7 == "UND" { print $8 }')"
  stack="$(grep -c '^__stack_chk_fail$' <<<"$undefined")"
  fortified="$(grep -Ec '^__[a-z0-9_]+_chk$' <<<"$undefined")"
  if [ "$stack" -gt 0 ]; then
    pass "$name: $stack objects call __stack_chk_fail"
  else
    fail "$name: compiled without the stack protector"
  fi
  if [ "$fortified" -gt 0 ]; then
    pass "$name: $fortified references to checked functions (__*_chk)"
  else
    fail "$name: compiled without _FORTIFY_SOURCE"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures hardening checks failed"; exit 1; }
