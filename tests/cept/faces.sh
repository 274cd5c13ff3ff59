#!/bin/bash
# The decoder library's users (the tools, tests, benchmarks, fuzzers and the
# browser build) include its faces by their folder, "cept/cept.h",
# "cept/picture.h", "ceptpng/ceptpng.h", and never its own headers
# (internal.h, checks.h).
#   faces.sh SOURCEDIR
set -u
cd "$1" || exit 1
fail=0
private=$(grep -rnE '#include "cept/(internal|checks)\.h"' tools tests bench fuzz)
if [ -n "$private" ]; then
    echo "the decoder library's own headers included from outside it:"; echo "$private"; fail=1
fi
bare=$(grep -rnE '#include "(cept|picture|render|internal|checks|font)\.h"' tools tests bench fuzz)
if [ -n "$bare" ]; then
    echo "the decoder library's headers included without their folder:"; echo "$bare"; fail=1
fi
[ $fail -eq 0 ] && echo "faces: the decoder library's users include its faces by their folder"
exit $fail
