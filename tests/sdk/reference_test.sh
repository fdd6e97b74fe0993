#!/usr/bin/env bash
# reference_test.sh HEADER REFERENCE
# Every message code (MSG_, IMSG_, PMSG_, NOTIFY_MESSAGE) of the header has a
# heading of its own in the reference, and every result code (RES_) a row of
# its table.
set -euo pipefail
header=$1 reference=$2
missing=0
while read -r name value; do
    case $name in
    RES_*) pattern="^\\| $(printf '%d' "$value" | awk '{ printf($1 == 0 ? "0" : "0x%X", $1) }') \\| \`$name\` \\|" ;;
    *) pattern="^### $name \\($(printf '0x%X' "$((value))")\\)$" ;;
    esac
    if ! grep -qE "$pattern" "$reference"; then
        echo "the reference has no entry for $name ($value): /$pattern/"
        missing=$((missing + 1))
    fi
done < <(sed -nE 's/^#define ((MSG|IMSG|PMSG|RES)_[A-Z_]+|NOTIFY_MESSAGE)[[:space:]]+(0x[0-9A-Fa-f]+)u.*/\1 \3/p' "$header")
# The version string the reference gives is the header's.
version=$(sed -nE 's/^#define QVLENSOR_VERSION_STRING "([^"]+)".*/\1/p' "$header")
if ! grep -qF "the \`FileVersion\` string \"$version\"" "$reference"; then
    echo "the reference does not give the FileVersion string \"$version\" of the header"
    missing=$((missing + 1))
fi
[ "$missing" -eq 0 ] || exit 1
echo "every message and result code of the header is in the reference"
