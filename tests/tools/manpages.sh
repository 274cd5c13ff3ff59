#!/bin/bash
# The manual pages format without a warning, and the daemon's synopsis is
# the usage text the daemon itself prints.
#   manpages.sh SOURCEDIR MORVEX
set -u
src=$1
daemon=$2
export LC_ALL=C MANWIDTH=80
fail=0
for page in "$src/man/morvex.8" "$src/man/morvex-call.1" "$src/man/morvex-check.1" "$src/man/morvex-view.1" "$src/man/morvex-modemsim.1" \
            "$src/man/morvex-web.1"; do
    if ! warn=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1) || [ -n "$warn" ]; then
        echo "groff warns on $page:"; echo "$warn"; fail=1
    fi
    warn=$(man -l "$page" 2>&1 >/dev/null)
    if [ -n "$warn" ]; then
        echo "man warns on $page:"; echo "$warn"; fail=1
    fi
done

usage=$("$daemon" -x 2>&1 >/dev/null | sed -n 's/^Usage: [^ ]* //p')
synopsis=$(MANWIDTH=200 man -l "$src/man/morvex.8" 2>/dev/null | sed -n '/^SYNOPSIS/{n;p;}' | sed 's/^ *morvex //')
if [ -z "$usage" ] || [ "$usage" != "$synopsis" ]; then
    echo "the synopsis does not match the usage text:"
    echo "  usage:    $usage"
    echo "  synopsis: $synopsis"
    fail=1
fi

# Every option of the usage text has its own entry in the manual.
page=$(MANWIDTH=200 man -l "$src/man/morvex.8" 2>/dev/null)
for opt in -d -pPort -iFilename -uFilename -lFilename; do
    if ! grep -Eq "^ {7}$opt( |\$)" <<<"$page"; then
        echo "no entry for $opt in morvex(8)"; fail=1
    fi
done
exit $fail
