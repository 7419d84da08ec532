#!/bin/bash
# Prints, for each test of the last ctest run in <build dir> that failed, the lines that say why
# (gtest failures and the values around them, sanitizer reports, the soak's breaks), so that the
# reason stands at the end of a long `make test` output.
set -u
dir="${1:?usage: test-failure-digest.sh <build dir>}"
log="$dir/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; next }
    /^<end of output>$/ { inOutput = 0; next }
    /^Output:$/ { inOutput = 1; next }
    # What a test quotes of the messages it saw after a failure is not a reason.
    inOutput && /^ *[<>] / { next }
    inOutput && /(Failure$|: Failure|^Expected|^  Actual|^Which is|^Value of|^  Which is|broke |^ *replay:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|SUMMARY: |Timeout|exception)/ {
        if (n < 40) kept[n++] = substr($0, 1, 400)
        next
    }
    /^Test Failed\.$/ {
        print "---- " name
        for (i = 0; i < n; ++i) print "  " kept[i]
        if (n == 0) print "  (no failure line; see " FILENAME ")"
    }
' "$log"
