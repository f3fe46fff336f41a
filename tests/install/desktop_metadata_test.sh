#!/usr/bin/env bash
# desktop_metadata_test.sh CMAKE RES_INSTALL_SCRIPT PO_FOLDER
# Installs the desktop files (RES_INSTALL_SCRIPT, the cmake_install.cmake of res/) into a scratch
# prefix and checks what lands there: the desktop entry and the metainfo pass their validators,
# pedantic ones included, without a remark; the metainfo launches the desktop entry it is
# installed with; and both carry each catalogue of PO_FOLDER/LINGUAS, in the catalogue's words.
# Skips (77) when no validator is installed.
set -uo pipefail
cmake=$1
install_script=$2
po_folder=$3
ran=0
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! out=$("$cmake" -DCMAKE_INSTALL_PREFIX="$scratch" -P "$install_script" 2>&1); then
    echo "FAIL: installing the desktop files:"
    echo "$out"
    exit 1
fi
desktop=$(echo "$scratch"/share/applications/*.desktop)
metainfo=$(echo "$scratch"/share/metainfo/*.metainfo.xml)
[[ -f $desktop && -f $metainfo ]] || {
    echo "FAIL: expected one desktop entry and one metainfo, installed: $(cd "$scratch" && find . -type f)"
    exit 1
}

if command -v desktop-file-validate >/dev/null; then
    ran=1
    out=$(desktop-file-validate "$desktop" 2>&1)
    if [[ $? -ne 0 || -n $out ]]; then
        fail "desktop-file-validate $desktop:"
        echo "$out"
    fi
fi
if command -v appstreamcli >/dev/null; then
    ran=1
    # The one remark accepted: the id keeps its capital letters, since it names the installed
    # files that menus, launchers and software centres already know.
    out=$(appstreamcli validate --pedantic --no-net --no-color "$metainfo" 2>&1)
    status=$?
    remarks=$(grep -E '^[EWIP]: ' <<<"$out" | grep -v ' cid-contains-uppercase-letter ')
    if [[ $status -ne 0 || -n $remarks ]]; then
        fail "appstreamcli validate --pedantic $metainfo:"
        echo "$out"
    fi
fi

id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
if [[ $launchable != "$id.desktop" || $(basename "$desktop") != "$launchable" ]]; then
    fail "metainfo id '$id', launchable '$launchable', desktop file '$(basename "$desktop")' disagree"
fi

# translation CATALOGUE TEXT: the catalogue's translation of TEXT, empty when it has none.
translation() {
    local quoted=${2//\\/\\\\}
    quoted=${quoted//\"/\\\"}
    msgcat --no-wrap "$1" | awk -v want="msgid \"$quoted\"" '
        $0 == want { found = 1; next }
        found && /^msgstr "/ { s = substr($0, 9, length($0) - 9); gsub(/\\"/, "\"", s); gsub(/\\\\/, "\\", s); print s }
        { found = 0 }'
}

xml_escaped() {
    local text=${1//&/&amp;}
    text=${text//</&lt;}
    echo "${text//>/&gt;}"
}

for language in $(grep -v '^#' "$po_folder/LINGUAS"); do
    catalogue=$po_folder/$language.po
    for key in Name GenericName Comment Keywords; do
        english=$(sed -n "s/^$key=//p" "$desktop")
        german=$(translation "$catalogue" "$english")
        if [[ -z $german ]] || ! grep -qFx "${key}[$language]=$german" "$desktop"; then
            fail "$(basename "$desktop") lacks ${key}[$language]=$german (from $catalogue)"
        fi
    done
    for element in name summary; do
        english=$(sed -n "s:^ *<$element>\(.*\)</$element>:\1:p" "$metainfo")
        german=$(translation "$catalogue" "$english")
        if [[ -z $german ]] || ! grep -qF "<$element xml:lang=\"$language\">$(xml_escaped "$german")</$element>" "$metainfo"; then
            fail "$(basename "$metainfo") lacks the $language <$element> '$german' (from $catalogue)"
        fi
    done
    # Every other text the catalogue translates for the metainfo: paragraphs and captions.
    while IFS= read -r text; do
        if ! grep -qF "xml:lang=\"$language\">$(xml_escaped "$text")<" "$metainfo"; then
            fail "$(basename "$metainfo") lacks the $language text '$text' (from $catalogue)"
        fi
    done < <(msggrep --location="*/$(basename "$metainfo")" "$catalogue" | msgcat --no-wrap - |
        sed -n 's/^msgstr "\(.\+\)"$/\1/p' | sed 's/\\"/"/g; s/\\\\/\\/g')
done

((failures == 0)) || exit 1
((ran)) || {
    echo "no validator installed"
    exit 77
}
