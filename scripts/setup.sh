#!/bin/bash
# Installs every Debian package the build, the tests and the stand-ins need.
# Idempotent: apt is only asked when something is missing.
set -euo pipefail
PACKAGES=(
    build-essential cmake pkg-config ccache clang-format
    qtbase5-dev libsqlite3-dev sqlite3 libjsoncpp-dev libminizip-dev zlib1g-dev
    libssl-dev openssl libfuse3-dev fuse3
    libgtest-dev libgmock-dev
    libxml2-utils util-linux zip unzip python3 python3-cryptography
    rpm gnupg xorriso
    # The fuzzing build: clang and its sanitizer and libFuzzer run-time, which clang only
    # recommends (and --no-install-recommends skips).
    clang libclang-rt-14-dev
)
# One query for all of them: a run with nothing to install costs a few milliseconds.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
    sed -n 's/ install ok installed$//p' || true)
missing=()
for p in "${PACKAGES[@]}"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
