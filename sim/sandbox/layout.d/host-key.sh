# The unit's SSH host key, made once per root as the unit makes its own on
# first start (no key is shipped with the software).
set -euo pipefail
key=$UNIT_ROOT/setup/certs/ssh_host_dsa_key
[[ -s $key ]] && exit 0
mkdir -p "$UNIT_ROOT/setup/certs"
(umask 077 && openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null) || (umask 077 && head -c 48 /dev/urandom | base64 >"$key")
