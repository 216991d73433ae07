#!/bin/sh
# `make run` is what an MCP client starts: it installs, builds and starts the
# server alone. The end-to-end client comes from npm and only `make test` needs
# it, so a dry run of `make run` must name neither npm nor its installer.
set -eu
cd "$(dirname "$0")/../.."
plan=$(make -n run BUILD=build-dry-run)
case "$plan" in
  *install-e2e*|*npm*) echo "make run would install the npm client:"; echo "$plan"; exit 1 ;;
esac
case "$plan" in
  *velk-mcp-server*) ;;
  *) echo "make run does not start the server:"; echo "$plan"; exit 1 ;;
esac
