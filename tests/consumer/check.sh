#!/usr/bin/env bash
# The consumer's view of an installed orvmarshal: installs the build tree
# BUILD into a temporary prefix, then builds and runs README.md's first
# program with the README's own line for it, and consumer.cpp four ways: with
# find_package, with pkg-config, with the plain link line of README.md (taken
# from it, with its /opt/orvmarshal replaced by the prefix) and with
# add_subdirectory of the source. The installed man page is read too.
# Usage: tests/consumer/check.sh BUILD   (BUILD already built with orvrpc)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: check.sh BUILD}" && pwd)"
jobs="${JOBS:-4}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvmarshal-consumer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
"$prefix/bin/orvrpc" --version

echo "== find_package(orvmarshal 0.2 CONFIG REQUIRED)"
cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_RPATH_USE_LINK_PATH=ON >"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" -j "$jobs" >"$work/cmake-build.log" || { cat "$work/cmake-build.log"; exit 1; }
"$work/cmake/consumer"

echo "== pkg-config orvmarshal"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name orvmarshal.pc)")"
pkg-config --print-errors --atleast-version=0.2 orvmarshal
libdir="$(pkg-config --variable=libdir orvmarshal)"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags orvmarshal) "$here/consumer.cpp" \
  -o "$work/consumer-pc" $(pkg-config --libs orvmarshal) -Wl,-rpath,"$libdir"
"$work/consumer-pc"

echo "== the README's first program, built as the README says"
cmake -DINPUT="$source_dir/README.md" -DOUTPUT="$work/first.cpp" -P "$source_dir/cmake/ExtractCodeBlock.cmake"
line="$(grep -m1 -E '^c\+\+ .*first\.cpp .*-lorvmarshal ' "$source_dir/README.md")" ||
  { echo "README.md has no link line for first.cpp" >&2; exit 1; }
line="${line//\$HOME\/orvmarshal/$prefix}"
(cd "$work" && eval "$line")

echo "== the README's plain link line"
line="$(grep -m1 -E '^c\+\+ .*host\.cpp .*-lorvmarshal ' "$source_dir/README.md")" ||
  { echo "README.md has no plain link line (c++ ... host.cpp ... -lorvmarshal ...)" >&2; exit 1; }
echo "$line"
line="${line//\/opt\/orvmarshal/$prefix}"
line="${line//host.cpp/$here/consumer.cpp}"
(cd "$work" && eval "$line -o $work/consumer-plain")
"$work/consumer-plain"

echo "== man page"
man_page="$prefix/share/man/man1/orvrpc.1.gz"
gzip -dc "$man_page" | grep -q '^\.TH ORVRPC' || { echo "no orvrpc(1) page at $man_page" >&2; exit 1; }

echo "== add_subdirectory(orvmarshal)"
cmake -S "$here" -B "$work/subdir" -DORVMARSHAL_SOURCE="$source_dir" -DCMAKE_BUILD_TYPE=Release \
  >"$work/subdir.log" || { cat "$work/subdir.log"; exit 1; }
cmake --build "$work/subdir" -j "$jobs" >"$work/subdir-build.log" || { cat "$work/subdir-build.log"; exit 1; }
"$work/subdir/consumer"
