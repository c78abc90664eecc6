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
missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
