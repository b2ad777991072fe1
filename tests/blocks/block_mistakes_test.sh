#!/usr/bin/env bash
# Settings block mistakes the compiler sees: each case is a small block
# built with the modules' compiler and flags; a good block compiles, every
# mistake stops the build with an error that names it.
#   block_mistakes_test.sh ARM_CXX FRAMEWORK_DIR FLAGS...
set -euo pipefail
arm_cxx=$1
framework=$2
flags=("${@:3}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# The block every case starts from: one item of each kind, the text last
# but one so that its length decides where the position item lies.
block() {
    local text_size=${TEXT_SIZE:-32}
    local unsigned=${UNSIGNED:-'UnsignedItem("Interval", 1, 60)'}
    local choice=${CHOICE:-'ChoiceItem("Show", 2)'}
    local text=${TEXT:-'TextItem("Caption", 31)'}
    local caption=${CAPTION:-'"Caption"'}
    local position=${POSITION:-'PositionItem("Position")'}
    cat <<SOURCE
#include "config.h"
struct Block {
    ConfigItemHeader h0; uint32_t interval;
    ConfigItemHeader h1; uint32_t show; ChoiceLabels<2> show_labels;
    ConfigItemHeader h2; char caption[$text_size];
    ConfigItemHeader h3; uint32_t x, y;
};
CHECKED_CONFIG_BLOCK(Block, settings,
    $unsigned, 10,
    $choice, 1, {{"No", "Yes"}},
    $text, $caption,
    $position, 2, 40);
SOURCE
}

# check NAME EXPECTED VAR=VALUE...: EXPECTED is "" for a block that compiles.
check() {
    local name=$1 expected=$2
    cases=$((cases + 1))
    shift 2
    env "$@" bash -c "$(declare -f block); block" >"$work/$name.cpp"
    if "$arm_cxx" "${flags[@]}" -I"$framework" -c "$work/$name.cpp" -o "$work/$name.o" 2>"$work/$name.txt"; then
        if [[ -n $expected ]]; then
            echo "FAIL $name: compiled; expected an error with $expected"
            failures=$((failures + 1))
            return
        fi
    elif [[ -z $expected ]]; then
        echo "FAIL $name: did not compile: $(grep -m1 error "$work/$name.txt")"
        failures=$((failures + 1))
        return
    elif ! grep -q "error:.*$expected" "$work/$name.txt"; then
        echo "FAIL $name: no error with $expected: $(grep -m1 error "$work/$name.txt")"
        failures=$((failures + 1))
        return
    fi
    echo "ok $name"
}

check GoodBlock ""
check OddTextLength "text_item_length_plus_one_not_a_multiple_of_4" TEXT_SIZE=31 'TEXT=TextItem("Caption", 30)'
check TextHeaderWithoutHelper "text_item_length_plus_one_not_a_multiple_of_4" TEXT_SIZE=30 \
    'TEXT=ConfigItemHeader{kText, "Caption", 0, 29}'
check BadKind "unknown_item_kind" 'CHOICE=ConfigItemHeader{3, "Show", 0, 2}'
check LabelTooLong "a label holds at most 32 bytes" 'UNSIGNED=UnsignedItem("An interval label of thirty-three", 1, 60)'
check ShorterThanItsHeaders "block_shorter_than_its_headers_say" \
    'POSITION=ConfigItemHeader{kText, "Position", 0, 99}'
check EndsInsideAHeader "block_ends_inside_an_item_header" 'POSITION=UnsignedItem("Position", 0, 9)'
check MinAboveMax "unsigned_item_min_above_max" 'UNSIGNED=UnsignedItem("Interval", 60, 1)'
check NoChoices "choice_item_without_choices" 'CHOICE=ChoiceItem("Show", 0)'
check TextWithoutTerminator "text_item_without_terminator" TEXT_SIZE=4 'TEXT=TextItem("Caption", 3)' \
    "CAPTION={'a', 'b', 'c', 'd'}"

echo "$((cases - failures)) passed, $failures failed"
[[ $failures == 0 ]]
