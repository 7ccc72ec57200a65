#!/bin/sh
# Runs the chat core benchmark inside JavaScriptCore (the engine of the
# app's web view): bundles the workload into one script with the page
# tooling's esbuild, builds a small runner against libjavascriptcoregtk-4.1
# and prints the same figures as bench.mjs. Usage: bench/core/run_jsc.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/ui/node_modules/.bin/esbuild" "$here/jsc_entry.js" --bundle --format=iife --target=es2022 \
  --log-level=warning --outfile="$work/bench.js"
cc -O2 -o "$work/jsc_runner" "$here/jsc_runner.c" $(pkg-config --cflags --libs javascriptcoregtk-4.1)
echo "JavaScriptCore (libjavascriptcoregtk-4.1 $(pkg-config --modversion javascriptcoregtk-4.1))"
"$work/jsc_runner" "$work/bench.js"
