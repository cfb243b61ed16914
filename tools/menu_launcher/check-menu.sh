#!/usr/bin/env bash
# A stand-in for the e-reader's menu launcher, as far as the release needs one:
# reads a menu file in the launcher's format and checks every entry. Lines are
#   menu_item:<main|reader|library|browser>:<label>:<action>:<argument>
#   chain_success|chain_failure|chain_always:<action>:<argument>   (after an item)
# with the actions cmd_spawn ([quiet:]command), cmd_output
# (<timeout ms, 1-10000>:[quiet:]command), nickel_setting
# (<toggle|enable|disable>:<setting>), nickel_wifi and nickel_misc. Every command
# is run through /bin/sh, as the launcher runs it, against a copy of the
# release's storage root in place of /mnt/onboard, where the receiver's
# executable is replaced by a probe: the real executable, run with the
# command's arguments followed by -version, so it parses every flag (an unknown
# flag or a bad value fails) and prints the version instead of acting. A
# command passes when it exits 0 having run the executable exactly once.
#
# Usage: check-menu.sh MENU_FILE STORAGE_ROOT EXECUTABLE_COMMAND...
#   EXECUTABLE_COMMAND runs the release's executable, for example
#   qemu-arm-static -cpu cortex-a8 build/device/inkrelayd
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 MENU_FILE STORAGE_ROOT EXECUTABLE_COMMAND..." >&2
  exit 2
fi
menu=$1
storage=$2
shift 2
run=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
onboard=$work/mnt/onboard
mkdir -p "$onboard"
cp -a "$storage/." "$onboard/"
exe=.adds/inkrelay/bin/inkrelayd
[[ -f "$onboard/$exe" ]] || { echo "check-menu: $storage has no $exe" >&2; exit 1; }
version=$("${run[@]}" -version)
calls=$work/calls
# The probe listens on loopback only, should a stray argument end the flags
# and leave it in receiver mode; the timeout ends such a run.
{
  echo '#!/bin/sh'
  echo "echo x >>'$calls'"
  printf 'exec timeout 20'
  printf " '%s'" "${run[@]}"
  echo ' -listen=127.0.0.1:0 "$@" -version'
} >"$onboard/$exe"
chmod +x "$onboard/$exe"

failures=0
entries=0
item=
lineno=0
fail() {
  echo "check-menu: $menu:$lineno: $*" >&2
  failures=$((failures + 1))
}

check_command() {
  local command=$1 local_command out status=0
  local_command=${command//\/mnt\/onboard/$onboard}
  : >"$calls"
  out=$(/bin/sh -c "$local_command" 2>"$work/stderr") || status=$?
  local ran
  ran=$(wc -l <"$calls")
  if [[ $status -ne 0 || "$out" != "$version" || $ran -ne 1 ]]; then
    fail "\"$command\": status $status, ran the executable $ran time(s), printed \"$out\"" \
      "$(head -c 2000 "$work/stderr")"
    return
  fi
  echo "  ok  $command"
}

check_action() {
  local action=$1 argument=$2 timeout
  case $action in
    cmd_spawn)
      check_command "${argument#quiet:}" ;;
    cmd_output)
      timeout=${argument%%:*}
      if ! [[ "$timeout" =~ ^[0-9]+$ ]] || ((timeout < 1 || timeout > 10000)); then
        fail "cmd_output timeout \"$timeout\" is not 1 to 10000 ms"
        return
      fi
      argument=${argument#*:}
      check_command "${argument#quiet:}" ;;
    nickel_setting)
      [[ "$argument" =~ ^(toggle|enable|disable):(force_wifi|invert|dark_mode|lockscreen|screenshots)$ ]] ||
        { fail "nickel_setting \"$argument\""; return; }
      echo "  ok  nickel_setting:$argument" ;;
    nickel_wifi)
      [[ "$argument" =~ ^(enable|disable|toggle|autoconnect|autoconnect_silent)$ ]] ||
        { fail "nickel_wifi \"$argument\""; return; }
      echo "  ok  nickel_wifi:$argument" ;;
    nickel_misc)
      [[ "$argument" =~ ^(rescan_books|rescan_books_full|force_usb_connection|home|sleep|reboot|shutdown)$ ]] ||
        { fail "nickel_misc \"$argument\""; return; }
      echo "  ok  nickel_misc:$argument" ;;
    *)
      fail "unknown action \"$action\"" ;;
  esac
}

declare -A labels=()
while IFS= read -r line || [[ -n "$line" ]]; do
  lineno=$((lineno + 1))
  trimmed=${line#"${line%%[![:space:]]*}"}
  [[ -z "$trimmed" || "$trimmed" == \#* ]] && continue
  IFS=: read -r kind rest <<<"$trimmed"
  case $kind in
    menu_item)
      IFS=: read -r location label action argument <<<"$rest"
      [[ "$location" =~ ^(main|reader|library|browser)$ ]] || fail "location \"$location\""
      [[ -n "$label" ]] || fail "empty label"
      [[ -z "${labels[$label]:-}" ]] || fail "label \"$label\" twice"
      labels[$label]=1
      item=$label
      entries=$((entries + 1))
      echo "$label"
      check_action "$action" "$argument" ;;
    chain_success | chain_failure | chain_always)
      [[ -n "$item" ]] || fail "$kind before any menu_item"
      IFS=: read -r action argument <<<"$rest"
      check_action "$action" "$argument" ;;
    *)
      fail "unknown line \"$trimmed\"" ;;
  esac
done <"$menu"

if ((failures)); then
  echo "check-menu: $failures problem(s) in $entries entries" >&2
  exit 1
fi
echo "check-menu: $entries entries, every command ran the executable with flags that parse"
