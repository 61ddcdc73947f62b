# shellcheck shell=bash
# What CI's check scripts share; each sources it from the clone's top:
#   source .ci/lib.sh

# fail MESSAGE...: says why on standard error and stops the script.
fail() {
    echo "$*" >&2
    exit 1
}

# release_version DIR: the version of the release set in DIR, from its one
# record, zel-<version>.buildinfo, whose Version field must name it.
release_version() {
    local records=("$1"/zel-*.buildinfo) version
    [[ ${#records[@]} == 1 && -f ${records[0]} ]] || fail "$1 holds no single zel-<version>.buildinfo"
    version=$(sed -n 's/^Version: //p' "${records[0]}")
    [[ $version =~ ^[0-9][0-9A-Za-z.+~]*$ && ${records[0]} == "$1/zel-$version.buildinfo" ]] ||
        fail "${records[0]}: its Version field does not name it"
    echo "$version"
}

# expect_ran BUILD_DIR REGEX: each test of BUILD_DIR that REGEX names (one at
# least) has run there, and was not skipped in the last ctest run, as some
# skip where what they need is missing (strace, root, Python): read from what
# ctest keeps of its runs, so that no test runs again to say so. A skipped
# test counts no run in CTestCostData.txt, and LastTestsDisabled.log names
# the tests that a run skipped.
expect_ran() {
    local temporary=$1/Testing/Temporary named name
    named=$(ctest --test-dir "$1" --show-only --tests-regex "$2" | sed -n 's/^ *Test *#[0-9]*: //p')
    [[ -n $named ]] || fail "$1: no test is named by $2"
    while IFS= read -r name; do
        awk -v name="$name" '$1 == name && $2 > 0 { ran = 1 } END { exit !ran }' \
            "$temporary/CTestCostData.txt" 2>/dev/null || fail "$1: $name, which CI must run, did not run"
        if [[ -f $temporary/LastTestsDisabled.log ]] && cut -d: -f2- "$temporary/LastTestsDisabled.log" |
            grep -qxF -- "$name"; then
            fail "$1: $name, which CI must run, was skipped"
        fi
    done <<<"$named"
    echo "$1: each of the $(wc -l <<<"$named") tests that CI must run ran, none skipped"
}

# skip_reasons BUILD_DIR: why each test that the last ctest run of BUILD_DIR
# skipped was skipped, as GoogleTest says it ("FILE:LINE: Skipped" and the
# line after), read from ctest's own log, so that no test runs again. Any
# ctest there rewrites the log, even expect_ran's, so it reads first. Status
# 1 where no test said why it skipped.
skip_reasons() {
    grep -A1 ': Skipped$' "$1/Testing/Temporary/LastTest.log"
}
