#!/usr/bin/env bash
# Makes a release of the e-reader's executable: builds it with a release
# identity, lays out the folder that the USB installation copies, writes its
# inventory and install receipt from the built files, signs an update package
# of the same build and its entry for the hub's release catalogue
# (latest.json beside the package), checks all of it the way the receiver's
# update manager, its update page and the menu launcher will, and zips the
# folder.
#
# Usage: scripts/package-device.sh [-key PEM] [-version V] [-sequence N] [-out DIR]
#   -key       Ed25519 signing key (update_package keygen); without it a
#              development key is made in build/device-release and reused:
#              devices installed from such a release trust only packages
#              signed with that key.
#   -version   release version (default 0.1.0-dev)
#   -sequence  release sequence, above every earlier release's (default 1)
#   -out       where the release goes (default build/device-release)
# The last line printed is the path of the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

key= version=0.1.0-dev sequence=1 out=$root/build/device-release
while (($#)); do
  case $1 in
    -key | --key) key=$(realpath "$2"); shift 2 ;;
    -version | --version) version=$2; shift 2 ;;
    -sequence | --sequence) sequence=$2; shift 2 ;;
    -out | --out) out=$(realpath -m "$2"); shift 2 ;;
    *) sed -n '9,17s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"

# The package tool runs here, on the build machine.
scripts/setup.sh zip >&2
cmake --preset debug >/dev/null
cmake --build --preset debug --target update_package -j "$(nproc)" >&2
tool=$root/build/debug/tools/update_package/update_package

if [[ -z "$key" ]]; then
  key=$out/development-signing-key.pem
  if [[ ! -f "$key" ]]; then
    "$tool" keygen -private "$key" >/dev/null
  fi
  echo "package-device: signing with the development key $key" >&2
fi
public=$("$tool" public -private "$key")
identity=$("$tool" identity -version "$version" -sequence "$sequence" -private "$key")

# The build's lines go on to standard error as they come: a tee to /dev/stderr
# would reopen, and so empty, a log file that standard error is written to.
exe=$(INKRELAY_RELEASE_IDENTITY=$identity scripts/build-device.sh | tee >(cat >&2) | tail -n 1)
emulate=(qemu-arm-static -cpu cortex-a8)
built_version=$("${emulate[@]}" "$exe" -version)
[[ "$built_version" == "$version" ]] || {
  echo "package-device: the executable says it is $built_version, not $version" >&2
  exit 1
}

name=inkrelay-$version
release=$out/$name
storage=$release/复制到Kobo根目录
install=$storage/.adds/inkrelay
rm -rf "$release" "$out/$name.zip"
mkdir -p "$install/bin" "$install/assets" "$install/third-party/fbink" "$storage/.adds/nm"
install -m 0755 "$exe" "$install/bin/inkrelayd"
install -m 0755 packaging/device/bin/start-receiver.sh "$install/bin/start-receiver.sh"
install -m 0644 packaging/device/assets/start-acknowledgement.png \
  packaging/device/assets/finish-acknowledgement.png "$install/assets/"
install -m 0644 packaging/device/fbink/README.txt "$install/third-party/fbink/README.txt"
install -m 0644 packaging/device/nm/inkrelay "$storage/.adds/nm/inkrelay"
sed "s/@VERSION@/$version/g" packaging/device/安装说明.txt >"$release/安装说明.txt"

# The inventory and the receipt last: they record every file above.
"$tool" installation -root "$storage" -version "$version"
package=$release/inkrelayd-$version.zrqu
"$tool" build -private "$key" -payload "$install/bin/inkrelayd" -version "$version" \
  -sequence "$sequence" -out "$package"

# The catalogue entry the hub serves as /receiver-updates/latest.json, for
# the public site this build trusts.
host=$(sed -n 's/^INKRELAY_PUBLIC_HOST:[A-Z]*=//p' build/device/CMakeCache.txt)
catalog=$release/latest.json
printf '{"protocol":"zrq-receiver-update-catalog/v1","version":"%s","bytes":%d,"url":"https://%s/receiver-updates/%s"}\n' \
  "$version" "$(stat -c %s "$package")" "$host" "$(basename "$package")" >"$catalog"

echo "== checks"
"$tool" verify -public "$public" -package "$package"
# The update page's own check of the entry, with this build's public host.
page=$(mktemp -d)
trap 'rm -rf "$page"' EXIT
cp web/receiver-update.js "$page/"
sed "s/^export const PUBLIC_SITE_HOST = .*/export const PUBLIC_SITE_HOST = \"$host\";/" web/handoff.js >"$page/handoff.js"
node --input-type=module -e "
  import { readFileSync } from 'node:fs';
  const { validateCatalog } = await import(process.argv[1] + '/receiver-update.js');
  const entry = validateCatalog(JSON.parse(readFileSync(process.argv[2], 'utf8')));
  console.log('catalogue: ' + entry.version + ', ' + entry.bytes + ' bytes, ' + entry.url);
" "$page" "$catalog"
"$tool" check-installation -root "$storage" -public "$public" -package "$package"
tools/menu_launcher/check-menu.sh "$storage/.adds/nm/inkrelay" "$storage" "${emulate[@]}" "$exe"

(cd "$out" && rm -f "$name.zip" && zip -qr -X "$name.zip" "$name")
echo "== release $version (sequence $sequence, key id $("$tool" keyid -public "$public"))"
(cd "$release" && find . -type f -printf '%P\t%s bytes\n' | sort)
echo "$out/$name.zip"
