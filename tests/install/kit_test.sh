#!/usr/bin/env bash
# The module kit as someone outside the tree meets it: an install, moved
# after it is made, writes a module project with "phone new", which builds
# against the moved prefix and runs its own scenario with the installed
# phone; the scenario's settings event reaches the module, and the idle
# screen's close unloads it. A Debug build of it runs too, and the build
# folder's own kit makes the same module. The docs come whole, their links
# leading to what the install has. Prints how long it took from "phone new"
# to the end of the first run.
#   kit_test.sh CMAKE BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/moved_prefix.sh"
for file in lib/cmake/PhoneModules/PhoneModulesConfig.cmake lib/cmake/PhoneModules/PhoneModulesConfigVersion.cmake \
            lib/cmake/PhoneModules/PhoneModuleBuild.cmake share/phone/framework/services.def \
            share/phone/framework/config.h share/phone/framework/module.ld share/phone/framework/service_stubs.S \
            share/phone/templates/module/CMakeLists.txt share/phone/docs/services.md; do
    [[ -f $prefix/$file ]] || fail "the install has no $file"
done
! grep -rqF "$work/prefix" "$prefix/lib/cmake" || fail "the package names the prefix it was installed to"

# The docs, every page and picture of the tree's, whose links all lead to
# something the install has.
docs=$(dirname "$0")/../../docs
for file in "$docs"/*.md "$docs"/*.png; do
    cmp -s "$file" "$prefix/share/phone/docs/${file##*/}" || fail "the install's docs/${file##*/} is not the tree's"
done
python3 "$(dirname "$0")/../docs/links_test.py" "$prefix/share/phone" 2>"$work/links.txt" ||
    fail "the installed docs: $(cat "$work/links.txt")"

# Names and folders it refuses, each with one line and exit status 1.
mkdir "$work/taken" && touch "$work/taken/notes.txt"
for refused in "9lives $work/a" "Hora-let $work/b" "$(printf 'A%.0s' {1..33}) $work/c" "Horalet $work/taken"; do
    set +e
    # shellcheck disable=SC2086
    (cd "$work" && "$phone" new $refused >/dev/null 2>refused.txt)
    status=$?
    set -e
    [[ $status == 1 ]] || fail "phone new $refused exited $status, not 1"
    [[ $(wc -l <"$work/refused.txt") == 1 ]] || fail "phone new $refused: not one line: $(cat "$work/refused.txt")"
done
grep -qF "taken: not empty" "$work/refused.txt" || fail "the refusal of a full folder: $(cat "$work/refused.txt")"
[[ ! -e $work/a && ! -e $work/b && ! -e $work/c ]] || fail "a refused name left a folder"
[[ $(ls "$work/taken") == notes.txt ]] || fail "a refused folder was written to"

# From "phone new" to the first run's end, as its README says.
started=$(date +%s.%N)
(cd "$work" && "$phone" new Horalet >/dev/null) || fail "phone new Horalet exited $?"
project=$work/horalet
for file in CMakeLists.txt horalet.cpp horalet.toml README.md; do
    [[ -f $project/$file ]] || fail "the project has no $file"
done
# As its README says: the kit is found beside the phone on the PATH.
PATH=$prefix/bin:$PATH "$cmake" -S "$project" -B "$project/build" >"$work/configure.txt" 2>&1 ||
    fail "the project does not configure: $(tail -5 "$work/configure.txt")"
"$cmake" --build "$project/build" >"$work/build.txt" 2>&1 || fail "the project does not build: $(tail -20 "$work/build.txt")"
(cd "$project" && "$phone" run horalet.toml >timeline.txt 2>console.txt) ||
    fail "the project's scenario exited $?: $(cat "$project/console.txt")"
finished=$(date +%s.%N)
[[ -f $project/build/stripped/Horalet.elf ]] || fail "the build made no stripped copy"

# The module drew its caption, then read the edited settings at 0xDEAF.
trace=$project/out/horalet/trace.jsonl
grep -q '"kind":"setting".*"Caption"' "$trace" || fail "the trace has no Caption setting"
grep -q '"kind":"settings"' "$trace" || fail "the settings event is not in the trace"
grep -q '"kind":"notice".*"notice":"Edited"' "$trace" || fail "the module did not show the edited caption: $(grep notice "$trace")"
cmp -s "$project/out/horalet/screenshots/caption.png" "$project/out/horalet/screenshots/edited.png" &&
    fail "the idle screen did not change with the caption"
grep -q '"module":"Horalet","kind":"unload"' "$trace" || fail "the module did not unload as the idle screen closed"

# A Debug build of the same project, the kit named by its prefix:
# unoptimised, still warning-free, and it runs.
"$cmake" -S "$project" -B "$project/debug" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug >/dev/null 2>&1 ||
    fail "the Debug build does not configure"
"$cmake" --build "$project/debug" >"$work/debug.txt" 2>&1 || fail "the Debug build fails: $(tail -20 "$work/debug.txt")"
arm-none-eabi-readelf --debug-dump=info "$project/debug/Horalet.elf" >"$work/debug-info.txt"
grep -q 'DW_AT_producer.* -O0 ' "$work/debug-info.txt" ||
    fail "the Debug build is not at -O0"
sed 's|build/Horalet.elf|debug/Horalet.elf|' "$project/horalet.toml" >"$project/debug.toml"
(cd "$project" && "$phone" run debug.toml >/dev/null 2>&1) || fail "the Debug build's scenario exited $?"
grep -q '"module":"Horalet","kind":"unload"' "$project/out/debug/trace.jsonl" ||
    fail "the Debug build's close handler did not unload the module"

# The build folder's own package serves as well, for a phone not installed.
"$cmake" -S "$project" -B "$project/tree" -DPhoneModules_DIR="$build/PhoneModules" >/dev/null 2>&1 ||
    fail "the project does not configure against the build folder"
"$cmake" --build "$project/tree" >"$work/tree.txt" 2>&1 || fail "the build folder's kit fails: $(tail -20 "$work/tree.txt")"
cmp -s "$project/tree/stripped/Horalet.elf" "$project/build/stripped/Horalet.elf" ||
    fail "the build folder's kit and the install's make different modules"

echo "phone new to the first run's end: $(awk "BEGIN { printf \"%.1f\", $finished - $started }") s"
echo "installed, moved, made a module project, built it and ran it"
