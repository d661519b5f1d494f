#!/usr/bin/env bash
# The helper's service unit as systemd sees it: it loads (systemd-analyze verify), and
# its exposure (systemd-analyze security, offline) is at most THRESHOLD, in tenths as
# systemd-analyze takes it (35: an exposure of 3.5 at most).
# Usage: check-unit.sh UNIT_SOURCE SOCKET_UNIT HELPER THRESHOLD
set -euo pipefail

unit=$1
socket=$2
helper=$3
threshold=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/corrivo-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "helper_unit: $*" >&2
    exit 1
}

# The unit as installed, naming the helper of this build.
sed "s|@HELPER_PATH@|$helper|" "$unit" >"$work/corrivo2-helper.service"
cp "$socket" "$work/corrivo2-helper.socket"
grep -q '@HELPER_PATH@' "$work/corrivo2-helper.service" && fail "a placeholder is left in the unit"

(cd "$work" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no corrivo2-helper.service corrivo2-helper.socket) \
    >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify refused the units"
}
if [[ -s $work/verify.log ]]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify warned about the units"
fi

status=0
(cd "$work" && systemd-analyze security --offline=true --threshold="$threshold" --no-pager corrivo2-helper.service) \
    >"$work/security.log" 2>&1 || status=$?
grep '✗' "$work/security.log" | sed 's/^/helper_unit:   /' || true
exposure=$(sed -n 's/.*Overall exposure level for corrivo2-helper.service: \([0-9.]*\).*/\1/p' "$work/security.log")
[[ -n $exposure ]] || {
    cat "$work/security.log" >&2
    fail "systemd-analyze security gave no exposure level"
}
limit=$((threshold / 10)).$((threshold % 10))
echo "helper_unit: exposure $exposure (at most $limit)"
[[ $status -eq 0 ]] || fail "the exposure $exposure is above $limit"
echo "helper_unit: ok"
