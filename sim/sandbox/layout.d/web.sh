# The web pages: the login page and the style sheet in /web (the web server's
# document root), the templates in /web/content; and the firmware version
# text the pages show, unless another layer gave one.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../web/site" && pwd)
mkdir -p "$UNIT_ROOT/web/content"
cp -R "$src/." "$UNIT_ROOT/web/"
[[ -f $UNIT_ROOT/etc/version ]] || echo "1.0 (simulated board)" >"$UNIT_ROOT/etc/version"
