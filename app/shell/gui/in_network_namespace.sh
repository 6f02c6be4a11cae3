#!/usr/bin/env bash
# Runs a command in a network and mount namespace of its own, for window tests whose program
# must reach a fake outside service: the namespace's only interface is its loopback, which also
# carries 198.18.0.2, an address the outbound address guard counts as public; a certificate for
# that address is made and, inside the namespace only, added to the system's CA bundle, so the
# program trusts the fake service as it would a real one. Nothing outside this machine can be
# reached from inside.
#   in_network_namespace.sh <command...>
# The command sees KOVRIN_NAMESPACE_ADDRESS, KOVRIN_NAMESPACE_CERT and KOVRIN_NAMESPACE_KEY.
# Exits 77 (the test is skipped) where namespaces cannot be made (needs root or CAP_SYS_ADMIN).
set -euo pipefail
if ! unshare --net --mount true >/dev/null 2>&1; then
  echo "cannot create a network namespace here (needs root or CAP_SYS_ADMIN)" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kovrin-netns-XXXXXX")
trap 'rm -rf "$work"' EXIT
address=198.18.0.2
bundle=/etc/ssl/certs/ca-certificates.crt
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=capture.test -addext "subjectAltName=IP:$address" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
cat "$bundle" "$work/cert.pem" >"$work/bundle.crt"
export KOVRIN_NAMESPACE_ADDRESS=$address KOVRIN_NAMESPACE_CERT=$work/cert.pem
export KOVRIN_NAMESPACE_KEY=$work/key.pem
# unshare makes every mount private to the namespace: the bundle is changed for it alone.
unshare --net --mount -- sh -c '
  ip link set lo up && ip addr add "$0/32" dev lo &&
  mount --bind "$1" "$2" && shift 2 && exec "$@"' \
  "$address" "$work/bundle.crt" "$bundle" "$@"
