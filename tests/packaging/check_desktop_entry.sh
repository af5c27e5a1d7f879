#!/bin/sh
# Installs the build into a prefix with blanks and a dollar sign (under a
# DESTDIR) and checks the desktop entry it writes: desktop-file-validate
# accepts it and Exec names the installed program as one quoted argument.
# Installed into a plain prefix, Exec names it bare, and xdg-open without a
# desktop environment opens a link through it. The icon theme gets every size
# menus and task switchers ask for.
# The program the entry names is the launcher: the application program is
# installed beside it, and the launcher needs no library beyond the C and C++
# runtimes (what lets a second start hand over in milliseconds).
# The application program needs none of the libraries it opens on first use.
# A relative link in bin/ names the launcher, so a terminal starts it by name.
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
link="$tmp/dest$prefix/bin/brindlecove-desktop"
case $(readlink "$link") in
  /*|'') echo "bin/brindlecove-desktop is no relative link: $(readlink "$link")" >&2; exit 1 ;;
esac
if [ "$(readlink -f "$link")" != "$(readlink -f "$program")" ]; then
  echo "bin/brindlecove-desktop leads to $(readlink -f "$link"), not to $program" >&2
  exit 1
fi
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
more=$(echo "$needed" | grep -Ev '^(ld-linux-x86-64|libc|libm|libstdc\+\+|libgcc_s)\.so' || true)
if [ -n "$more" ]; then
  echo "the launcher needs more than the C and C++ runtimes:" $more >&2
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

for size in 16 22 24 32 48 64 128 256; do
  icon="$tmp/dest$prefix/share/icons/hicolor/${size}x${size}/apps/brindlecove.png"
  if [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" != "${size}x${size}" ]; then
    echo "no ${size}x${size} icon at $icon" >&2
    exit 1
  fi
done
[ -f "$tmp/dest$prefix/share/icons/hicolor/scalable/apps/brindlecove.svg" ]

# A plain prefix, installed for real: the entry names the launcher bare.
plain="$tmp/plain"
cmake --install "$build" --prefix "$plain" >/dev/null
entry="$plain/share/applications/brindlecove.desktop"
desktop-file-validate "$entry"
program=$(find "$plain" -type f -name brindlecove-desktop)
if [ "$(grep '^Exec=' "$entry")" != "Exec=$program %u" ]; then
  echo "Exec line: $(grep '^Exec=' "$entry")" >&2
  echo "expected:  Exec=$program %u" >&2
  exit 1
fi
# xdg-open with no desktop environment runs the program the entry names with
# the link; a stand-in for the launcher records what it was given.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$tmp/opened" > "$program"
mkdir -p "$tmp/config"
printf '[Default Applications]\nx-scheme-handler/brindlecove=brindlecove.desktop\n' \
  > "$tmp/config/mimeapps.list"
status=0
env -i PATH="$PATH" HOME="$tmp" DISPLAY=:0 XDG_CONFIG_HOME="$tmp/config" \
  XDG_DATA_HOME="$tmp/data" XDG_DATA_DIRS="$plain/share" \
  xdg-open 'brindlecove://sessions/abc' >/dev/null 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ "$(cat "$tmp/opened" 2>/dev/null)" != "brindlecove://sessions/abc" ]; then
  echo "xdg-open did not open the link through the entry (exit $status)" >&2
  exit 1
fi
