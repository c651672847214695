#!/usr/bin/env bash
# Checks that the sources keep their layers: a file includes only its own
# layer and the layers below it, whether the include is spelt with quotes or
# angle brackets, and never a header of the tests or the benchmarks; the
# folders of one layer never include each other in a circle, of two folders
# or more; and every folder at the root that holds sources is a layer or one
# of the folders that are known not to be.
# Lowest first; ARCHITECTURE.md says what each layer holds.
# Prints every break of a rule and exits 1; exits 0 when there is none.
# The tree to check is the project's own, or the folder given.
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
layers=(platform resources services scanning engine ui app)
# Folders at the root that hold sources but no layer's code: the program
# never includes theirs.
notLayers=(tests bench)
# Sources elsewhere outside the layers, one by one: the build's own.
knownSources=(cmake/empty.cpp)
# What counts as a source, for the includes and for the folders.
sourcePatterns=('*.h' '*.hh' '*.hpp' '*.hxx' '*.inl' '*.ipp' '*.c' '*.cc' '*.cpp' '*.cxx')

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

# A folder at the root with sources in it belongs to a layer or is known not
# to be one; anything else would be built without the check ever seeing it.
# Hidden folders and build trees hold no sources of ours. A build tree is one
# the project's ignore list names, or one whose CMake cache was made from
# this tree (a folder that merely holds a CMakeFiles/ or a cache of another
# source tree may hold anything).
findPatterns=()
for pattern in "${sourcePatterns[@]}"; do
    findPatterns+=(${findPatterns[0]+-o} -name "$pattern")
done
known_build_tree() {
    git -C "$root" check-ignore -q "$1/" 2>/dev/null && return 0
    grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$root/$1/CMakeCache.txt" 2>/dev/null
}
for dir in "$root"/*/; do
    name="$(basename "$dir")"
    [ -n "${rankOf["$name"]:-}" ] && continue
    [[ " ${notLayers[*]} " == *" $name "* ]] && continue
    known_build_tree "$name" && continue
    while IFS= read -r source; do
        [[ " ${knownSources[*]} " == *" $source "* ]] && continue
        echo "$name/ holds sources ($source) but is in no layer: move them into a layer's folder, or name $name/ among the folders that are not layers"
        failed=1
        break
    done < <(cd "$root" && find "$name" \( "${findPatterns[@]}" \) -print | sort)
done

folders=()
for layer in "${layers[@]}"; do
    [ -d "$root/$layer" ] && folders+=("$layer")
done
[ ${#folders[@]} -gt 0 ] || { echo "check-layers: no layer folders under $root" >&2; exit 2; }

declare -A firstInclude # "from-folder to-folder" -> where the first such include is
declare -A includedFolders # folder -> the folders of its layer it includes, space-separated

# Quoted includes, and those in angle brackets that name a folder of ours,
# however the path starts ("./ui/...", "../tests/..."): the others are the
# framework's or the system's, and are many.
ourNames="$(IFS='|'; echo "${layers[*]}|${notLayers[*]// /|}")"
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
angled="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(([.]{1,2}/+)*(${ourNames})/[^>]+)>"
while IFS= read -r hit; do
    file="${hit%%:*}"
    rest="${hit#*:}"
    line="${rest%%:*}"
    text="${rest#*:}"
    fromFolder="${file%/*}"
    if [[ "$text" =~ $quoted ]]; then
        included="${BASH_REMATCH[1]}"
        # Spelt from the including file's folder, when it names a file there;
        # otherwise from the root, as the build's include path has it.
        if [ -e "$root/$fromFolder/$included" ]; then
            included="$fromFolder/$included"
        fi
    elif [[ "$text" =~ $angled ]]; then
        # Angle brackets search the include path only: from the root.
        included="${BASH_REMATCH[1]}"
    else
        continue
    fi
    make_plain "$included"
    included="$plain"

    find_rank "$file"
    from=$rank
    if [[ " ${notLayers[*]} " == *" ${included%%/*} "* ]]; then
        echo "$file:$line: includes $included: ${layers[$from]}/ must not include ${included%%/*}/, which is no part of the program"
        failed=1
        continue
    fi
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
            includedFolders["$fromFolder"]+=" $toFolder"
        fi
    fi
done < <(cd "$root" && grep -rnE "${sourcePatterns[@]/#/--include=}" "$quoted|$angled" "${folders[@]}" || true)

# Two folders that include each other.
for key in "${!firstInclude[@]}"; do
    a="${key% *}"
    b="${key#* }"
    if [[ "$a" < "$b" ]] && [ -n "${firstInclude["$b $a"]:-}" ]; then
        echo "$a/ and $b/ include each other: ${firstInclude["$key"]} and ${firstInclude["$b $a"]}"
        failed=1
    fi
done

# Circles through three folders or more: a walk in depth over the folders'
# includes, where an include of a folder still on the walk's path closes a
# circle. Circles of two are told above.
declare -A state # folder -> "on-path" or "done"
path=()
walk() {
    local folder="$1" next at i circle where
    state["$folder"]=on-path
    path+=("$folder")
    for next in ${includedFolders["$folder"]:-}; do
        if [ "${state["$next"]:-}" = on-path ]; then
            for at in "${!path[@]}"; do
                [ "${path[$at]}" = "$next" ] && break
            done
            if [ $((${#path[@]} - at)) -ge 3 ]; then
                circle="" where=""
                for ((i = at; i < ${#path[@]}; i++)); do
                    local to="$next"
                    [ $((i + 1)) -lt ${#path[@]} ] && to="${path[$((i + 1))]}"
                    circle+="${path[$i]}/ -> "
                    where+="${where:+, }${firstInclude["${path[$i]} $to"]}"
                done
                echo "${circle}$next/ include each other in a circle: $where"
                failed=1
            fi
        elif [ -z "${state["$next"]:-}" ]; then
            walk "$next"
        fi
    done
    unset 'path[${#path[@]}-1]'
    state["$folder"]=done
}
while IFS= read -r folder; do
    [ -n "$folder" ] && [ -z "${state["$folder"]:-}" ] && walk "$folder"
done < <(printf '%s\n' "${!includedFolders[@]}" | sort)

if [ "$failed" -eq 0 ]; then
    echo "check-layers: no include goes up a layer or out of the program, no folders of one layer include each other, and every folder with sources is known"
fi
exit "$failed"
