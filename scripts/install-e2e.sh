#!/usr/bin/env bash
# Installs the pinned MCP client used by the end-to-end tests (and Debian's Node.js to run it, when
# missing), only when its lock file changed.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: nodejs npm" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nodejs npm
fi
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
