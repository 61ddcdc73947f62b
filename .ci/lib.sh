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
