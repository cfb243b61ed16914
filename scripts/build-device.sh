#!/usr/bin/env bash
# Builds the e-reader's executable: installs what is missing (the armhf cross
# toolchain, the :armhf libraries, the ARM emulator), cross-compiles a static,
# non-PIE ARMv7 hard-float inkrelayd, strips it and checks that it is one.
# Build-time settings come from the environment when set there:
# INKRELAY_RELEASE_IDENTITY (empty when unset), INKRELAY_PUBLIC_HOST,
# INKRELAY_PUBLIC_RESOLVER, INKRELAY_DNS_DIAGNOSTICS.
# The build's report goes to standard output; its last line is the path of the
# stripped executable.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

device_packages=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf libc-ares-dev:armhf libqrcodegencpp-dev:armhf libpng-dev:armhf
  zlib1g-dev:armhf libfmt-dev:armhf libboost1.81-dev:armhf
)
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "build-device: adding the armhf package architecture" >&2
  "${sudo[@]}" dpkg --add-architecture armhf
fi
# The :armhf packages move the build machine's own copies of the same
# libraries (libc6, libssl3, zlib, libpng) to the same version: expected.
scripts/setup.sh "${device_packages[@]}" >&2

settings=(-DINKRELAY_RELEASE_IDENTITY="${INKRELAY_RELEASE_IDENTITY:-}")
for name in INKRELAY_PUBLIC_HOST INKRELAY_PUBLIC_RESOLVER INKRELAY_DNS_DIAGNOSTICS; do
  [[ -z "${!name:-}" ]] || settings+=("-D$name=${!name}")
done

build=build/device
cmake --preset device "${settings[@]}" >&2
# The link step checks the unstripped executable already (see src/app).
cmake --build --preset device -j "$(nproc)" >&2

exe=$root/$build/inkrelayd
arm-linux-gnueabihf-strip -o "$exe" "$build/src/app/inkrelayd"
max_bytes=$((6 * 1024 * 1024))
# Fails (pipefail) on anything the e-reader or an update would refuse, and on
# a size above the limit.
cmake -DFILE="$exe" -DMAX_BYTES=$max_bytes -P cmake/check_device_executable.cmake 2>&1 |
  sed 's/^-- //'

size=$(stat -c %s "$exe")
echo "size: $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }') MiB, limit 6 MiB)"
arm-linux-gnueabihf-readelf -h "$exe" |
  grep -E '^ *(Class|Data|OS/ABI|Type|Machine|Flags):' | sed 's/^ */  /'
echo "$exe"
