#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and run velk, and with --test also what its tests
# need; a warm machine skips every step.
set -euo pipefail
packages=(cmake g++ make pkgconf libsqlite3-dev libssl-dev libicu-dev libcpp-httplib-dev libhnswlib-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          libxapian-dev  # the baseline the text index is measured against (bench/xapian_baseline.cpp)
          libstemmer-dev  # Snowball's Porter stemmer for the text index
          wordnet-base  # general English for recall
          curl)  # the session-start hook (scripts/session-start-hook.sh) asks the daemon with it
if [ "${1:-}" = "--test" ]; then
  packages+=(chromium-headless-shell)  # renders the landscape page in its test
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
