#!/usr/bin/env bash
# No program or library under a folder may carry an empty run path entry: the dynamic loader
# reads an empty entry as the current folder, so a library planted there would be loaded.
# Usage: runpath_test.sh FOLDER
set -euo pipefail
folder=$1
command -v readelf >/dev/null || { echo "readelf is missing"; exit 77; }
checked=0
failed=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    while IFS= read -r path; do
        case ":$path:" in
        *::*)
            echo "FAIL: $file has an empty entry in its run path '$path'"
            failed=1
            ;;
        esac
    done < <(readelf -d "$file" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$folder" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
[ "$checked" -gt 0 ] || { echo "FAIL: no binary found under $folder"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "$checked binaries, none with an empty run path entry"
