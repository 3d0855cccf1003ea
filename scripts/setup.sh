#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that the build and the tests need.
# Safe to run again: it does nothing when everything is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  # the linker of the test build (its executables link several times faster than with ld)
  lld
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsqlite3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  zlib1g-dev libpci-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  # clang with its sanitizer runtimes: the suite also builds with it, the fuzz targets need it
  clang libclang-rt-14-dev
  # the stock gRPC client of the README's walkthrough, which a test runs
  python3-grpcio python3-protobuf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "setup: these packages are missing and this user is not root: ${missing[*]}" >&2
    echo "setup: install them as root (apt-get install ${missing[*]}) and run again" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
