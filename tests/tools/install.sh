#!/bin/bash
# Installs the build into a temporary DESTDIR and runs what was installed.
#   install.sh BUILDDIR PREFIX SBINDIR BINDIR MANDIR DOCDIR SOURCEDIR
set -u
build=$1 prefix=$2 sbindir=$3 bindir=$4 mandir=$5 docdir=$6 src=$7
dest=$(mktemp -d /tmp/morvexinstall.XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail=0
check() { if ! eval "$1"; then echo "failed: $2"; fail=1; fi; }

if ! DESTDIR="$dest" cmake --install "$build" >"$dest.log" 2>&1; then
    cat "$dest.log"; rm -f "$dest.log"; exit 1
fi
rm -f "$dest.log"
# GNUInstallDirs gives relative or absolute directories.
under() { case $1 in /*) echo "$dest$1" ;; *) echo "$dest$prefix/$1" ;; esac; }
sbin=$(under "$sbindir") bin=$(under "$bindir") man=$(under "$mandir") doc=$(under "$docdir")

check '[ -x "$sbin/morvex" ]' "morvex in $sbindir"
check '[ -x "$bin/morvex-call" ]' "morvex-call in $bindir"
check '[ -x "$bin/morvex-modemsim" ] && [ -f "$man/man1/morvex-modemsim.1" ]' "morvex-modemsim and its manual page"
check '[ -x "$bin/morvex-check" ] && [ -f "$man/man1/morvex-check.1" ]' "morvex-check and its manual page"
check '[ -f "$man/man8/morvex.8" ] && [ -f "$man/man1/morvex-call.1" ]' "manual pages in man8 and man1"

# The installed daemon: a bad option gives the usage text and exit status 1.
"$sbin/morvex" -x >/dev/null 2>"$dest/usage"
rc=$?
check '[ $rc -eq 1 ]' "morvex -x exits 1 (got $rc)"
check 'grep -q "^Usage: .*morvex \[-pPort\] \[-d\] \[-iFilename\] \[-uFilename\] \[-lFilename\]$" "$dest/usage"' \
    "morvex -x prints the usage text"

# The installed client against a port where nobody listens: one line, exit 3.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 1)
"$bin/morvex-call" -u anna 127.0.0.1 "$port" </dev/null >/dev/null 2>"$dest/callerr"
rc=$?
check '[ $rc -eq 3 ]' "morvex-call against a closed port exits 3 (got $rc)"
check '[ "$(wc -l <"$dest/callerr")" -eq 1 ]' "morvex-call says so in one line"

# The installed manual page is the one man finds.
check 'LC_ALL=C man -l "$man/man8/morvex.8" 2>/dev/null | grep -q "^SYNOPSIS"' "man -l on the installed morvex.8"

# Everything in examples/ is in the documentation folder.
for f in "$src"/examples/*; do
    name=$(basename "$f")
    [ "$name" = CMakeLists.txt ] && continue
    check '[ -e "$doc/examples/$name" ]' "examples/$name under $docdir/examples"
done

# The service units, with the installed daemon's path.
units="$dest$prefix/lib/systemd/system"
for u in morvex.service morvex.socket morvex@.service; do
    check '[ -f "$units/$u" ]' "$u installed"
done
full=$(case $sbindir in /*) echo "$sbindir" ;; *) echo "$prefix/$sbindir" ;; esac)
check 'grep -q "^ExecStart=$full/morvex " "$units/morvex@.service"' "morvex@.service runs $full/morvex"
check 'grep -q "^ExecStart=$full/morvex " "$units/morvex.service"' "morvex.service runs $full/morvex"
exit $fail
