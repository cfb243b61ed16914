#!/usr/bin/env bash
# Runs the browser client's tests: its modules under Node's test runner, then
# the pages in headless Chromium against a real receiver on loopback, and the
# public site's pages served by a real hub.
#
#   scripts/test-web.sh [path/to/inkrelayd [path/to/inkrelay-hub]]
#
# The receiver defaults to $INKRELAYD, else the debug build's executable; the
# hub to $INKRELAY_HUB, else the hub beside that build's receiver.
# Screenshots of the pages land in web-screenshots/ of that build tree.
set -euo pipefail
cd "$(dirname "$0")/.."

inkrelayd="${1:-${INKRELAYD:-build/debug/src/app/inkrelayd}}"
if [[ ! -x "$inkrelayd" ]]; then
  echo "test-web: no receiver executable at $inkrelayd; build it first" >&2
  exit 1
fi
inkrelayd="$(realpath "$inkrelayd")"
hub="${2:-${INKRELAY_HUB:-$(dirname "$inkrelayd")/../hub/inkrelay-hub}}"
if [[ ! -x "$hub" ]]; then
  echo "test-web: no hub executable at $hub; build it first" >&2
  exit 1
fi
hub="$(realpath "$hub")"

# playwright-core drives the system's Chromium; install it only when the
# locked version is not already there.
installed() {
  node -e '
    const lock = require("./tests/web/package-lock.json").packages["node_modules/playwright-core"].version;
    const have = require("./tests/web/node_modules/playwright-core/package.json").version;
    process.exit(lock === have ? 0 : 1);
  ' 2>/dev/null
}
if ! installed; then
  (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

node --test tests/web/
INKRELAYD="$inkrelayd" INKRELAY_HUB="$hub" \
  WEB_SCREENSHOT_DIR="${WEB_SCREENSHOT_DIR:-$(dirname "$inkrelayd")/../../web-screenshots}" \
  node --test tests/web/e2e/browser.e2e.js tests/web/e2e/update.e2e.js tests/web/e2e/hub.e2e.js
