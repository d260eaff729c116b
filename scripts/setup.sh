#!/usr/bin/env bash
# Installs what building and testing need, when it is missing: Debian packages with apt-get
# and the pinned front-end packages with npm ci. Safe to run again; it only adds what is absent.
#   scripts/setup.sh          build dependencies
#   scripts/setup.sh --test   also what the tests need (browser, sanitizer runtimes, curl,
#                             clang-format and pyflakes, the package tools, haproxy, nginx,
#                             openssl and certutil for the TLS fronts, systemd-socket-activate,
#                             and prometheus with promtool for the metrics test)
set -euo pipefail
cd "$(dirname "$0")/.."

# One package a line, so that additions merge cleanly.
packages=(
  g++
  cmake
  make
  libboost1.81-dev
  libicu-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  nodejs
  npm
  python3
  python3-markdown-it
  python3-mdit-py-plugins
  ninja-build
  mold
  inotify-tools
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(
    clang
    clang-format-14
    pyflakes3
    libclang-rt-14-dev
    chromium
    curl
    librsvg2-bin
    dpkg-dev
    lintian
    haproxy
    nginx
    openssl
    libnss3-tools
    systemd
    brotli
    zopfli
    python3
    prometheus
    python3-feedparser
    libxml2-utils
  )
fi

missing=()
for p in "${packages[@]}"; do
  # nodejs and npm may come from elsewhere than Debian; a working command is enough.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end tooling (stylesheet generator, vendored files) and the browser-test driver.
for dir in . e2e; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.package-lock.json"
    if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
