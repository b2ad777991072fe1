#!/bin/bash
# phone test's JUnit XML read by xmllint against the schema CI servers
# expect: once for the modules' own expectation files, all passing, and once
# with one of them changed to fail, whose failure must be in the file.
# Arguments: the phone, the source folder, a folder to work in.
set -euo pipefail
phone=$1 source=$2 work=$3
rm -rf "$work" && mkdir -p "$work/failing"
schema="$source/tests/expect/junit.xsd"

"$phone" test "$source/scenarios/tests" --out "$work/out" --junit "$work/passing.xml"
xmllint --noout --schema "$schema" "$work/passing.xml"
grep -q 'failures="0" errors="0"' "$work/passing.xml"

# Lumbrado's file with its flashes expected before the music starts.
sed 's/never = true/count = 1/' "$source/scenarios/tests/lumbrado.toml" > "$work/failing/lumbrado.toml"
if "$phone" test "$work/failing" --out "$work/failing-out" --junit "$work/failing.xml"; then
    echo "phone test passed a failing scenario" >&2
    exit 1
fi
xmllint --noout --schema "$schema" "$work/failing.xml"
grep -q 'tests="1" failures="1" errors="0"' "$work/failing.xml"
grep -q '<failure message=".*lumbrado.toml:19: expected exactly 1 &quot;light&quot; from Lumbrado' "$work/failing.xml"
