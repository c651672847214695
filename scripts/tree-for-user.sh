#!/usr/bin/env bash
# tree-for-user.sh <uid> <gid> <folder>... -- <command>...
#
# Runs command (as root, still) where the user uid:gid reaches the folders
# given: the clone and its build tree, which the runs as a user without root
# read and write at the paths the build wrote into the test binaries.
#
# A root user's clone often sits under a folder other users cannot enter
# (root's home is mode 700 on Debian): that user then reaches nothing of
# it. The command then runs in a mount namespace of its own, in which each
# closed folder on the way is replaced by an empty one that every user may
# enter, holding the given folders alone at their own paths: that user sees
# the tree and nothing else of the closed folder, and the tree's own modes
# still hold. Where that cannot be done (no mount namespace for root here, a
# folder of the tree itself closed), it says which folder and the ways out,
# and ends at once with status 3.
set -euo pipefail

usage() { echo "usage: $0 <uid> <gid> <folder>... -- <command>..." >&2; exit 2; }
[ "$#" -ge 4 ] || usage
uid="$1"
gid="$2"
shift 2
folders=()
# A folder not made yet (a build tree before the first build) has nothing to
# give yet.
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    [ -d "$1" ] && folders+=("$(realpath "$1")")
    shift
done
[ "$#" -ge 2 ] || usage
shift
[ "${#folders[@]}" -gt 0 ] || exec "$@"

as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all "$@"; }
say() { echo "tree-for-user: $*" >&2; }
stop() {
    say "$1"
    say "ways out: $2; or leave the runs as that user out: ZQ_UNPRIVILEGED_RUN=0 ./scripts/test.sh."
    exit 3
}

# The first folder on the way to $1 the user cannot pass, or $1 itself when
# the user cannot read it.
first_closed() {
    local path="" part
    local -a parts
    IFS=/ read -r -a parts <<< "${1#/}"
    for part in "${parts[@]}"; do
        [ -n "$part" ] || continue
        path="$path/$part"
        if ! as_user test -x "$path"; then
            echo "$path"
            return
        fi
    done
    as_user test -r "$1" || echo "$1"
}

# Given folders inside another given one come with it.
outermost() {
    local folder other
    for folder in "$@"; do
        for other in "$@"; do
            [ "$folder" != "$other" ] && [[ "$folder" == "$other"/* ]] && continue 2
        done
        echo "$folder"
    done | sort -u
}

mapfile -t folders < <(outermost "${folders[@]}")

mode_of() { stat -c %a "$1"; }
closed_tree() {
    stop "the user $uid may not enter or read $1 itself (mode $(mode_of "$1"))." \
         "let others read the tree: chmod -R o+rX '$1' (a clone made under umask 077 keeps every file from them)"
}

if [ "${ZQ_TREE_FOR_USER_INSIDE:-}" != "1" ]; then
    closed=()
    for folder in "${folders[@]}"; do
        at="$(first_closed "$folder")"
        [ -z "$at" ] && continue
        # Behind a closed folder the user's own view cannot be asked: the
        # modes say whether others may read the tree itself.
        if [ "$at" = "$folder" ] || [[ "$(stat -c %A "$folder")" != *r?x ]]; then
            closed_tree "$folder"
        fi
        closed+=("$at")
    done
    [ "${#closed[@]}" -eq 0 ] && exec "$@"

    # The folders closed on the way, each with its mode, for the messages:
    # the first the user meets, and those behind it that others may not
    # pass either.
    described=""
    mapfile -t closed < <(outermost "${closed[@]}")
    for at in "${closed[@]}"; do
        described="$described${described:+, }$at (mode $(mode_of "$at"))"
    done
    for folder in "${folders[@]}"; do
        path="$folder"
        while [ "$path" != / ]; do
            path="$(dirname "$path")"
            for at in "${closed[@]}"; do
                if [[ "$path" == "$at"/* ]] && [[ "$(stat -c %A "$path")" != *x ]] && [[ "$described" != *"$path "* ]]; then
                    described="$described, $path (mode $(mode_of "$path"))"
                fi
            done
        done
    done
    if ! why="$(unshare --mount --propagation private true 2>&1)"; then
        stop "the user $uid cannot enter $described, on the way to ${folders[*]}, and root may not make a mount namespace here to give it the tree ($why)." \
             "clone under a folder every user may enter (such as /srv or /usr/local/src); or open the way: chmod o+x on $described"
    fi
    say "the user $uid cannot enter $described: it is given ${folders[*]} at the same paths in a mount namespace of its own"
    ZQ_TREE_FOR_USER_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$uid" "$gid" "${folders[@]}" -- "$@"
fi

# Inside the namespace: each folder is held aside, every closed folder on
# the way becomes an empty one anyone may enter, and the folders are put
# back at their paths. Nothing of this outlives the namespace; the folder
# that held them aside goes at once.
unset ZQ_TREE_FOR_USER_INSIDE
umask 022
hold="$(mktemp -d /tmp/zq-tree-for-user.XXXXXX)"
closed=()
for index in "${!folders[@]}"; do
    folder="${folders[$index]}"
    at="$(first_closed "$folder")"
    [ -n "$at" ] && closed+=("$at")
    mkdir "$hold/$index"
    mount --rbind "$folder" "$hold/$index"
done
if [ "${#closed[@]}" -gt 0 ]; then
    mapfile -t closed < <(outermost "${closed[@]}")
    for at in "${closed[@]}"; do
        mount -t tmpfs -o mode=0755,size=1m zq-tree-for-user "$at"
    done
fi
for index in "${!folders[@]}"; do
    mkdir -p "${folders[$index]}"
    mount --move "$hold/$index" "${folders[$index]}"
    rmdir "$hold/$index"
done
rmdir "$hold"

for folder in "${folders[@]}"; do
    at="$(first_closed "$folder")"
    [ -z "$at" ] || closed_tree "$at"
done
exec "$@"
