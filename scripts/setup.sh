#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and any named
# as arguments. Quiet and quick
# when everything is already there; refreshes the package lists only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl openssl
  libboost1.81-dev libssl-dev libc-ares-dev nlohmann-json3-dev
  libqrcodegencpp-dev libpng-dev libfmt-dev
  libgtest-dev libgmock-dev
  libsqlite3-dev libpq-dev postgresql
  nodejs chromium fonts-wqy-microhei
  util-linux mount
)
# Callers may ask for more (the lint asks for its clang-tidy).
packages+=("$@")
# Debian's own node ships npm separately; other node builds bring it along.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  # One status line per installed architecture: the device build adds :armhf copies.
  status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
  grep -qx 'install ok installed' <<<"$status" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
