#!/bin/sh
# Installs the build into a prefix with blanks and a dollar sign (under a
# DESTDIR) and checks the desktop entry it writes: desktop-file-validate
# accepts it and Exec names the installed program as one quoted argument.
# That program is the launcher: the application program is installed beside
# it, and the launcher needs no library beyond the C and C++ runtimes and
# GLib (what lets a second start hand over in milliseconds).
# The application program needs none of the libraries it opens on first use.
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
if [ ! -x "$(dirname "$program")/brindlecove-desktop-app" ]; then
  echo "no brindlecove-desktop-app beside $program" >&2
  exit 1
fi
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
more=$(echo "$needed" | grep -Ev '^(ld-linux-x86-64|libc|libm|libstdc\+\+|libgcc_s|libglib-2\.0)\.so' || true)
if [ -n "$more" ]; then
  echo "the launcher needs more than the C and C++ runtimes and GLib:" $more >&2
  exit 1
fi
# The application program opens the libraries its first window does not need
# on first use (support/lazy_library.h), so its start does not map them.
app_needed=$(readelf -d "$(dirname "$program")/brindlecove-desktop-app" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
lazy=$(echo "$app_needed" | grep -E '^lib(curl|archive|crypto|ssl|dbusmenu-glib|notify|keybinder-3\.0)\.so' || true)
if [ -n "$lazy" ]; then
  echo "the application program needs at start what it should open on first use:" $lazy >&2
  exit 1
fi
