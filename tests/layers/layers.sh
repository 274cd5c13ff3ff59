#!/bin/bash
# The layers of the daemon's libraries, checked on the built archives: every
# symbol a library needs and does not define itself must come from a library
# below it, never from one beside or above it. (Linking catches such a call
# only when a program pulls in the object that makes it.)
#
#   layers.sh NAME=ARCHIVE:BELOW,BELOW... ...
# BELOW lists every library NAME may use, directly or not.
set -u
declare -A archive below
names=()
for spec in "$@"; do
    name=${spec%%=*}
    rest=${spec#*=}
    archive[$name]=${rest%%:*}
    below[$name]=${rest#*:}
    names+=("$name")
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in "${names[@]}"; do
    nm --defined-only "${archive[$n]}" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDBRVWGS]/ { print $3 }' | sort -u >"$tmp/$n.def"
    nm -u "${archive[$n]}" 2>/dev/null | awk 'NF >= 2 { print $2 }' | sort -u >"$tmp/$n.undef"
done

fail=0
for n in "${names[@]}"; do
    allowed=" $n ${below[$n]//,/ } "
    for m in "${names[@]}"; do
        [[ $allowed == *" $m "* ]] && continue
        # What n needs, n does not define, and m (not below n) defines.
        comm -23 "$tmp/$n.undef" "$tmp/$n.def" | comm -12 - "$tmp/$m.def" >"$tmp/hit"
        if [ -s "$tmp/hit" ]; then
            echo "morvex_$n uses symbols of morvex_$m, which is not below it:"
            c++filt <"$tmp/hit" | sed 's/^/    /'
            fail=1
        fi
    done
done
[ $fail -eq 0 ] && echo "layers: ${#names[@]} libraries, no call sideways or upwards"
exit $fail
