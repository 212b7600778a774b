#!/bin/sh
# lists_without_packages.sh NODE PROGRAM
#
# Lists the cases of the GUI test program PROGRAM through with_display.mjs as the build does to register them, with
# with_display.mjs and the page driver copied to a folder where none of the tests' packages (tests/node_modules) can
# be found, and checks that the list is the program's own: a build must not need those packages. Exits non-zero
# when the listing fails or differs.
set -eu
node=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$here/with_display.mjs" "$here/driver.mjs" "$copy/"
unset NODE_PATH
"$program" --gtest_list_tests >"$copy/direct.txt"
"$node" "$copy/with_display.mjs" "$program" --gtest_list_tests >"$copy/through.txt"
diff "$copy/direct.txt" "$copy/through.txt"
echo "listed $(grep -c '^  ' "$copy/through.txt") cases without the tests' packages"
