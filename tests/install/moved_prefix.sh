# What the install tests share, sourced with the test's arguments (CMAKE
# BUILD_DIR): the build installed into a fresh prefix and moved elsewhere
# afterwards, so nothing may lead back to where it was installed. Sets work
# (removed at exit), prefix and phone; fail ends the test with a message.
cmake=$1
build=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
prefix=$work/moved
phone=$prefix/bin/phone
