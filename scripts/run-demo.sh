#!/usr/bin/env bash
# Starts the demo: for now the gateway only reports its version.
set -euo pipefail
BUILD_DIR="${1:-build/release}"
"$BUILD_DIR/src/app/main/orvex" --version
