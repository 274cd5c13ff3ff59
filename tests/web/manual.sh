#!/bin/bash
# morvex-web's manual page says what the program does: its synopsis is the
# usage text the program prints (the words' case aside), and every option
# of the usage text has an entry of its own.
#   manual.sh MANPAGE MORVEX-WEB
set -u
page=$1
web=$2
export LC_ALL=C
fail=0
usage=$("$web" --help | sed 's/^usage: morvex-web //' | tr -s ' \n' ' ' | sed 's/ $//')
text=$(MANWIDTH=300 man -l "$page" 2>/dev/null)
synopsis=$(sed -n '/^SYNOPSIS/{n;p;}' <<<"$text" | sed 's/^ *morvex-web //' | tr -s ' ' ' ')
if [ -z "$usage" ] || [ "${usage,,}" != "${synopsis,,}" ]; then
    echo "the synopsis does not match the usage text:"
    echo "  usage:    $usage"
    echo "  synopsis: $synopsis"
    fail=1
fi
for opt in $(grep -o -- '-[A-Za-z]' <<<"$usage" | sort -u); do
    if ! grep -Eq "^ {7}$opt( |\$)" <<<"$text"; then
        echo "no entry for $opt in morvex-web(1)"; fail=1
    fi
done
exit $fail
