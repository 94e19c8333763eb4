# Sourced by the benchmark scripts and scripts/demo: starts the local
# emulator over TLS in the background and waits for its start-up line.
#
#   start_emulator EMULATOR WORK [ARG...]
#
# WORK is a folder of the caller's: the emulator writes its CA to
# WORK/ca.pem, a state file to WORK/Halvo/user_info_v4.json (the app name
# comes from that folder's name) and its start-up line to WORK/address.
# Sets emu (its process id) and api (its API address); the caller's EXIT
# trap stops it. Fails when the emulator has not started within 5 s.
start_emulator() {
  local bin="$1" work="$2"
  shift 2
  "$bin" --tls --ca-file "$work/ca.pem" --write-state "$work/Halvo/user_info_v4.json" \
    --address-file "$work/address" "$@" >/dev/null &
  emu=$!
  for _ in $(seq 1 100); do [ -s "$work/address" ] && break; sleep 0.05; done
  [ -s "$work/address" ] || { echo "the emulator did not start" >&2; return 1; }
  api="$(sed -e 's/.*"api":"\([^"]*\)".*/\1/' "$work/address")"
}
