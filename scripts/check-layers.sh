#!/usr/bin/env bash
# Checks that the sources keep their layers: a file includes only its own
# layer and the layers below it, and two folders of one layer never include
# each other. Lowest first; ARCHITECTURE.md says what each layer holds.
# Prints every include that breaks a rule and exits 1; exits 0 when none does.
# The tree to check is the project's own, or the folder given.
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
layers=(platform resources services scanning engine ui app)

declare -A rankOf
for i in "${!layers[@]}"; do
    rankOf["${layers[$i]}"]=$i
done

# The layer of a path inside the tree (of its first folder) into $rank, or -1.
# (Results go through variables: a subshell per include would make the check
# take a minute.)
find_rank() {
    rank="${rankOf["${1%%/*}"]:--1}"
}

# A path made plain into $plain: "a/b/../c/./d.h" is "a/c/d.h".
make_plain() {
    local part out=()
    IFS='/' read -ra parts <<< "$1"
    for part in "${parts[@]}"; do
        case "$part" in
            "" | .) ;;
            ..) [ ${#out[@]} -gt 0 ] && unset 'out[${#out[@]}-1]' ;;
            *) out+=("$part") ;;
        esac
    done
    local IFS='/'
    plain="${out[*]}"
}

failed=0
declare -A firstInclude # "from-folder to-folder" -> where the first such include is

folders=()
for layer in "${layers[@]}"; do
    [ -d "$root/$layer" ] && folders+=("$layer")
done
[ ${#folders[@]} -gt 0 ] || { echo "check-layers: no layer folders under $root" >&2; exit 2; }

pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    text="${rest#*:}"
    [[ "$text" =~ $pattern ]] || continue
    included="${BASH_REMATCH[1]}"
    # Spelt from the including file's folder, when it names a file there;
    # otherwise from the root, as the build's include path has it.
    fromFolder="${file%/*}"
    if [ -e "$root/$fromFolder/$included" ]; then
        make_plain "$fromFolder/$included"
    else
        make_plain "$included"
    fi
    included="$plain"

    find_rank "$file"
    from=$rank
    find_rank "$included"
    to=$rank
    [ "$to" -ge 0 ] || continue # the framework's or the system's
    if [ "$to" -gt "$from" ]; then
        echo "$file:$line: includes $included: ${layers[$from]}/ must not include ${layers[$to]}/, a layer above it"
        failed=1
    elif [ "$to" -eq "$from" ]; then
        toFolder="${included%/*}"
        if [ "$fromFolder" != "$toFolder" ] && [ -z "${firstInclude["$fromFolder $toFolder"]:-}" ]; then
            firstInclude["$fromFolder $toFolder"]="$file:$line"
        fi
    fi
done < <(cd "$root" && grep -rnE --include='*.h' --include='*.cpp' "$pattern" "${folders[@]}" || true)

for key in "${!firstInclude[@]}"; do
    a="${key% *}"
    b="${key#* }"
    if [[ "$a" < "$b" ]] && [ -n "${firstInclude["$b $a"]:-}" ]; then
        echo "$a/ and $b/ include each other: ${firstInclude["$key"]} and ${firstInclude["$b $a"]}"
        failed=1
    fi
done

if [ "$failed" -eq 0 ]; then
    echo "check-layers: no include goes up a layer, and no two folders include each other"
fi
exit "$failed"
