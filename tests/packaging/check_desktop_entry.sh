#!/bin/sh
# Installs the build into a prefix with blanks and a dollar sign (under a
# DESTDIR) and checks the desktop entry it writes: desktop-file-validate
# accepts it and Exec names the installed program as one quoted argument.
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix='/opt/Brindle Cove $HOME'
DESTDIR="$tmp/dest" cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$tmp/dest$prefix/share/applications/brindlecove.desktop"
desktop-file-validate "$entry"
exec_line=$(grep '^Exec=' "$entry")
program=$(find "$tmp/dest$prefix" -type f -name brindlecove-desktop)
relative=${program#"$tmp/dest$prefix/"}
expected="Exec=\"/opt/Brindle Cove \\\\\$HOME/$relative\" %u"
if [ "$exec_line" != "$expected" ]; then
  echo "Exec line: $exec_line" >&2
  echo "expected:  $expected" >&2
  exit 1
fi
