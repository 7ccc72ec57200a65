#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the app: records when the app was
# started and how it ended, so tests can check the exit status.
#   launch.sh <app> <status file> <start file> <stderr file> [app args…]
app=$1 status=$2 start=$3 errors=$4
shift 4
date +%s%N > "$start"
"$app" "$@" 2>>"$errors"
code=$?
echo "$code" > "$status"
exit "$code"
