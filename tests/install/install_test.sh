#!/usr/bin/env bash
# An install into a fresh prefix, moved elsewhere afterwards, run from a
# folder of its own: the built-in day gives the same outputs as the build
# tree's phone, the modules come from the install and not from the build,
# a scenario path is taken from the caller's folder, and the deploy works.
#   install_test.sh CMAKE BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/moved_prefix.sh"
data=$work/moved/share/phone
for file in bin/phone share/phone/modules/Sornevak.elf share/phone/stripped/Tessaly.elf \
            share/phone/settings/Quillet.bcfg share/phone/packs/Sornevak/Sornevak.png \
            share/phone/packs/Sornevak/percent.wav share/phone/scenarios/day.toml; do
    [[ -f $work/moved/$file ]] || fail "the install has no $file"
done

mkdir "$work/elsewhere" "$work/reference"
(cd "$work/elsewhere" && "$phone" run >timeline.txt 2>console.txt) || fail "the installed day exited $?: $(cat "$work/elsewhere/console.txt")"
(cd "$work/reference" && "$build/phone/phone" run >timeline.txt 2>/dev/null) || fail "the build's day exited $?"
for file in timeline.txt out/day/timeline.txt out/day/trace.jsonl out/day/audio.wav out/day/screenshots/end.png; do
    cmp -s "$work/elsewhere/$file" "$work/reference/$file" || fail "the installed day's $file differs from the build's"
done
grep -q 'Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\down.wav, volume 6' "$work/elsewhere/timeline.txt" ||
    fail "the installed day played no prompt"

# A scenario named relative to the caller's folder, its module missing from
# the install: refused, listing the modules the install has (the build's
# folder has Lumbrado and the test modules too).
rm "$data/modules/Lumbrado.elf"
cp "$data/scenarios/lumbrado-hour.toml" "$work/elsewhere/hour.toml"
if (cd "$work/elsewhere" && "$phone" run hour.toml >/dev/null 2>refused.txt); then
    fail "a run without its module was not refused"
fi
grep -qF "hour.toml:5: no module \"Lumbrado\" (there are Quillet, Sornevak, Tessaly; looked in $data/modules:" \
    "$work/elsewhere/refused.txt" ||
    fail "the refusal lists another folder's modules: $(cat "$work/elsewhere/refused.txt")"

# What goes onto a real phone, from the install.
(cd "$work/elsewhere" && "$phone" deploy onto-phone >/dev/null) || fail "the installed deploy exited $?"
for file in elf/Sornevak.elf 4/DAze/etc/Tessaly.bcfg 0/DAze/sndElfs/Sornevak/Sornevak.png README.txt; do
    [[ -f $work/elsewhere/onto-phone/$file ]] || fail "the deploy has no $file"
done
echo "installed, moved, and ran the day from another folder"
