#!/bin/bash
# floors_test.sh CMAKE SRC: runs src/floors.cmake on the library's sources and
# on a table of small trees, each a file and what it includes, and checks
# that each passes or fails as its row says, naming the file that breaks it.
cmake=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check LABEL SOURCES EXPECTED [MESSAGE]: EXPECTED is pass or fail.
check() {
    local label=$1 sources=$2 expected=$3 message=$4 output got
    output=$("$cmake" -DSOURCES="$sources" -P "$src/floors.cmake" 2>&1) && got=pass || got=fail
    if [ "$got" != "$expected" ]; then
        echo "FAILED: $label: expected $expected, got $got"; echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    elif [ -n "$message" ] && ! grep -qF "$message" <<<"$output"; then
        echo "FAILED: $label: the output does not say \"$message\""; echo "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: $label ($got)"
    fi
}

# tree NAME FILE TEXT: a tree of one file.
tree() {
    mkdir -p "$work/$1/$(dirname "$2")"
    printf '%s\n' "$3" > "$work/$1/$2"
    echo "$work/$1"
}

check "the library's own sources" "$src" pass
check "entry/ includes from every folder" \
    "$(tree all entry/exports.cpp '#include "manager/trace.h"
#include "status/pnp_search.h"
#include "interfaces/live_handles.h"
#include "install/registration.h"
#include "notify/notifier.h"')" pass
check "a folder includes from itself" "$(tree self notify/a.cpp '#include "notify/notifier.h"')" pass
check "a system header and a commented include are no includes of a folder" \
    "$(tree system manager/a.h '#include <windows.h>
// #include "entry/manager_context.h"')" pass
check "the ground includes from the top" "$(tree ground manager/database.h '#include "entry/manager_context.h"')" fail \
    "src/manager/database.h includes from src/entry/"
check "a neighbour on the same floor is not below" "$(tree neighbour status/a.cpp '#include "interfaces/live_handles.h"')" fail \
    "src/status/a.cpp includes from src/interfaces/"
check "the assembly's includes count too" "$(tree assembly interfaces/path.S '#include "entry/interface_path.h"')" fail \
    "src/interfaces/path.S includes from src/entry/"
check "a folder without a floor" "$(tree unplaced extra/a.h '#include "manager/trace.h"')" fail \
    "src/extra/ stands on no floor"

[ $failures -eq 0 ] && echo "all floors cases passed" || echo "$failures floors cases failed"
exit $((failures != 0))
