#!/bin/sh
# Holds a deliverable to the include-path rule: with its include directories
# every header of protocol/ compiles, and no header of daemon/ is found.
#
#     check-include-path.sh <c++ compiler> <source tree> -I<dir>...
set -u
cxx="$1"
tree="$2"
shift 2

# Each directory once; the compiler's own directories stay implicit.
dirs=""
for dir in "$@"; do
    case "$dir" in
    -I/usr/include | -I/usr/local/include) continue ;;
    esac
    case " $dirs " in
    *" $dir "*) ;;
    *) dirs="$dirs $dir" ;;
    esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Quoted includes of the probe are searched from here first: an empty place.
cd "$work" || exit 1

# Compiles (-fsyntax-only) or preprocesses (-E) a source that includes one
# header, with the include directories; its messages go to the file errors.
probe() {
    printf '#include "%s"\n' "$1" > probe.cpp
    # shellcheck disable=SC2086
    "$cxx" -std=c++17 "$2" $dirs probe.cpp > /dev/null 2> errors
}

failures=0
compiled=0
for header in "$tree"/protocol/*.h; do
    name=$(basename "$header")
    if probe "$name" -fsyntax-only; then
        compiled=$((compiled + 1))
    else
        echo "protocol header $name does not compile with these include directories:"
        cat errors
        failures=$((failures + 1))
    fi
done

hidden=0
for header in "$tree"/daemon/*.h; do
    name=$(basename "$header")
    if probe "$name" -E; then
        echo "daemon header $name is on the include path"
        failures=$((failures + 1))
    elif grep -q "$name" errors; then
        hidden=$((hidden + 1))
    else
        echo "daemon header $name: the probe failed for another reason:"
        cat errors
        failures=$((failures + 1))
    fi
done

echo "include directories:$dirs"
echo "$compiled protocol headers compile, $hidden daemon headers out of reach, $failures failures"
[ "$failures" -eq 0 ] && [ "$compiled" -gt 0 ] && [ "$hidden" -gt 0 ]
