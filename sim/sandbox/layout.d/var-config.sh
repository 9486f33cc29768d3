# The folder of the generated files that live apart from /var (the resolver's
# file): the unit's start-up scripts make it, so the sandbox does too.
set -euo pipefail
mkdir -p "$UNIT_ROOT/var/config"
