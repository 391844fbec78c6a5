#!/usr/bin/env bash
# Builds the host and the component libraries, then runs the host as a browser native messaging
# host: framed requests on standard input, framed responses on standard output (everything the
# build prints goes to standard error). QUORVEX_HOME names the folder with "config.json" and the
# component libraries; by default it is the build's own home folder. The log files go to the
# directory the script was started from.
set -euo pipefail
caller=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh >&2
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build/normal -j "$(nproc)" >&2
export QUORVEX_HOME="${QUORVEX_HOME:-$root/build/normal/home}"
cd "$caller"
exec "$root/build/normal/host/quorvex-host" "$@"
