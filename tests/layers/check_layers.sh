#!/bin/sh
# The subsystems and the support code never include desktop toolkit headers:
# only src/framework/gtk may. (The build also keeps their include paths away.)
set -u
top=${1:?source folder}
found=$(grep -rnE '#\s*include\s*[<"](gtk/|gdk/|glib|gio/|webkit2/|libsoup/|jsc/|libdbusmenu|libnotify/|keybinder)' \
  "$top/src" --include='*.h' --include='*.cpp' | grep -v "^$top/src/framework/gtk/")
if [ -n "$found" ]; then
  echo "desktop toolkit headers outside src/framework/gtk:"
  echo "$found"
  exit 1
fi
echo "layers kept"
