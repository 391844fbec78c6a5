#!/usr/bin/env bash
# Builds the host and the component libraries, then runs the host as a browser native messaging
# host: framed requests on standard input, framed responses on standard output. QUORVEX_HOME names
# the folder with "config.json" and the component libraries; by default it is the build's own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" >&2
export QUORVEX_HOME="${QUORVEX_HOME:-$PWD/build/normal/home}"
exec build/normal/host/quorvex-host "$@"
