#!/usr/bin/env bash
# Headless Chromium loads a local page whose <script> tags point at the
# server: a served script runs, a missing one does not.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

browser=$(command -v chromium || command -v chromium-browser)
cat >"$WORK/scripts/app.js" <<'JS'
document.getElementById("status").textContent = "app.js ran";
JS
cat >"$WORK/client/page.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title></head>
<body>
<div id="status">waiting</div>
<div id="errors"></div>
<script>
  // Would catch the 404 text being run as a script.
  window.onerror = (msg) => { document.getElementById("errors").textContent += "[" + msg + "]"; };
</script>
<script src="$BASE/scripts/app.js"></script>
<script src="$BASE/scripts/missing.js"
  onload="document.body.dataset.missing = 'loaded'"
  onerror="document.body.dataset.missing = 'failed'"></script>
</body></html>
HTML
start_server

rc=0
timeout 90 "$browser" --headless --no-sandbox --disable-gpu --disable-background-networking \
  --no-first-run --disable-dev-shm-usage --user-data-dir="$WORK/profile" \
  --dump-dom "file://$WORK/client/page.html" >"$WORK/client/dom.html" \
  2>"$WORK/client/browser.log" || rc=$?
dom=$(cat "$WORK/client/dom.html")
check_eq "chromium exit status" "$rc" 0
check_match "served script ran" "$dom" '<div id="status">app.js ran</div>'
check_match "missing script failed to load" "$dom" 'data-missing="failed"'
check_match "missing script did not run" "$dom" '<div id="errors"></div>'
if [ "$FAILURES" -ne 0 ]; then sed 's/^/    /' "$WORK/client/dom.html" "$WORK/client/browser.log" | tail -40; fi

finish
