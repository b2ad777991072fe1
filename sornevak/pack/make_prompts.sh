#!/usr/bin/env bash
# Makes Sornevak's prompt pack with espeak-ng: one WAV per line of the texts
# file and one per spoken level, 0.wav to 100.wav.
#
#   make_prompts.sh TEXTS OUTPUT_FOLDER
#
# The module measures a prompt from two words of its header: the RIFF size at
# byte 4 and the byte rate at byte 28, which holds only when the "fmt " chunk
# follows the 12-byte RIFF header directly. Every file is checked for that;
# one that differs is rewritten by sox, and the build fails if it still does.
set -euo pipefail

texts=$1
out=$2
voice=(-v en -s 150)

mkdir -p "$out"
work=$(mktemp -d "$out/.making-XXXXXX")
trap 'rm -rf "$work"' EXIT

jobs=()
while IFS=$'\t' read -r name text; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    jobs+=("$name" "$text")
done <"$texts"
for level in $(seq 0 100); do jobs+=("$level" "$level"); done

# Two at a time: espeak-ng spends most of a call starting up.
speak_half() {
    local half=$1 i
    for ((i = half * 2; i < ${#jobs[@]}; i += 4)); do
        espeak-ng "${voice[@]}" -w "$work/${jobs[i]}.wav" "${jobs[i + 1]}"
    done
}
speak_half 0 &
first=$!
speak_half 1
wait "$first"

word_at() {  # a little-endian 32-bit word of a file
    od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '
}

measurable() {
    local file=$1 size
    size=$(stat -c %s "$file")
    [[ $(head -c 4 "$file") == RIFF && $(dd if="$file" bs=1 skip=8 count=8 status=none) == "WAVEfmt " ]] &&
        [[ $(word_at "$file" 4) == $((size - 8)) ]] && (($(word_at "$file" 28) > 0))
}

for ((i = 0; i < ${#jobs[@]}; i += 2)); do
    file="$work/${jobs[i]}.wav"
    if ! measurable "$file"; then
        sox "$file" -t wav -e signed-integer -b 16 "$file.sox.wav"
        mv "$file.sox.wav" "$file"
        measurable "$file" || { echo "make_prompts: $file has no measurable header" >&2; exit 1; }
    fi
done

mv "$work"/*.wav "$out"/
