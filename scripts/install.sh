#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the worker
# need. Idempotent: when every package is present nothing is fetched, and
# `apt-get update` runs once, only when something is missing.
set -euo pipefail

# clang-16, libclang-rt-16-dev and libfuzzer-16-dev serve fuzzing only: scripts/fuzz.sh installs
# them when it runs; the build and the tests (corpus replays included) need
# neither.
#
# Boost only in its 1.81 packages: an unversioned libboost-*-dev pulls 1.74,
# which conflicts with them.
PACKAGES=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  librabbitmq-dev libcurl4-openssl-dev libssl-dev libzstd-dev zlib1g-dev libjemalloc-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server cmake ninja-build g++ pkg-config ccache openssl ca-certificates
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install.sh: all ${#PACKAGES[@]} packages are installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "install.sh: missing packages (${missing[*]}) and not root; run as root" >&2
    exit 1
  fi
fi

# rabbitmq-server's post-install would start a system node on 5672 and an epmd
# on 0.0.0.0:4369; the project runs its own private nodes instead, so service
# starts are refused while installing (unless the machine already has a policy).
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by ostrel scripts/install.sh for the duration of one install.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ "$own_policy" = 1 ]; then "${as_root[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT

echo "install.sh: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
