#!/bin/bash
# The page's logic in headless Chromium, against a scripted shell.
# $1: the build folder (holds the staged page).
set -eu
build=$1
here=$(cd "$(dirname "$0")/.." && pwd)
page=$build/desktop/ui/page
if [ ! -f "$page/app.js" ] || [ ! -f "$page/icons.js" ]; then
    cmake --build "$build" --target tirn_page >/dev/null
fi
node "$here/page/run.mjs" "$page" "${PAGE_TEST_FILTER:-}"
# Pictures of the page's scenes with a scripted shell, on request (the real
# application's pictures come from page_app.sh).
if [ -n "${PAGE_SHOTS:-}" ]; then
    node "$here/page/run.mjs" "$page" --shots "$build/test-output/page"
fi
