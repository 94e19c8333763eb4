# Sourced by scripts/link-order and tests/release/check_link_order.sh:
# commands of halvo-cua profiled under callgrind, for scripts/link_order.py.
#
#   profile_environment WORK
#       only what the emulator in WORK sets (bench/emulator.sh): no proxy, no
#       other trusted certificates, no configuration of the caller's.
#   profile NAME EXPECTED COMMAND...
#       runs COMMAND under callgrind with its profile in $work/NAME.callgrind
#       (added to the array profiles) and its output in $work/NAME.out; fails
#       the script when that output does not hold EXPECTED.
profiles=()

profile_environment() {
  unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_DIR
  unset HALVO_TOKEN HALVO_API_HOST HALVO_WS_URL HALVO_DEVICE_ID HALVO_APP
  export HOME="$1" HALVO_STATE_FILE="$1/Halvo/user_info_v4.json" SSL_CERT_FILE="$1/ca.pem"
}

profile() {
  local name="$1" expected="$2"
  shift 2
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no --dump-line=no \
    --callgrind-out-file="$work/$name.callgrind" "$@" >"$work/$name.out" 2>"$work/$name.log" || true
  grep -q -- "$expected" "$work/$name.out" || {
    echo "$name did not answer as expected:" >&2
    cat "$work/$name.out" "$work/$name.log" >&2
    exit 1
  }
  profiles+=("$work/$name.callgrind")
}
