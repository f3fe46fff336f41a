#!/usr/bin/env bash
# The message catalogues of po/: extracts every marked text (N_, Translate, TranslateFormat) from
# the sources, and the texts of the desktop entry and the metainfo, into po/velflash.pot and
# merges it into each po/<language>.po named in po/LINGUAS.
#
#   scripts/update_po.sh           update po/velflash.pot and the catalogues (then translate)
#   scripts/update_po.sh --check   check only, as CI does: every marked text is in
#                                  po/velflash.pot and in each catalogue, and each catalogue
#                                  passes msgfmt --check with no untranslated or fuzzy message
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-update}

extract() {
    local common=(--from-code=UTF-8 --add-comments=TRANSLATORS: --package-name=VelFlash
        --package-version="$(sed -n 's/^project(VelFlash VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
        --msgid-bugs-address=velflash@example.org --copyright-holder="VelFlash developers")
    # The programs' sources; tests, benchmarks and tools have no texts a user sees.
    find app cli device history i18n image platform power program report res session supervisor terminal ui update -name '*.cpp' -o -name '*.h' 2>/dev/null | LC_ALL=C sort |
        xgettext --language=C++ "${common[@]}" --files-from=- --output="$1" \
            --keyword=N_ --keyword=Translate --keyword=TranslateFormat --flag=TranslateFormat:1:c-format --keyword=Fail:4 --flag=Fail:4:c-format
    # The menu entry's and the software-centre description's texts, by xgettext's own rules for
    # these file types; the build merges their translations back (res/CMakeLists.txt).
    xgettext --join-existing "${common[@]}" --output="$1" \
        res/io.github.velflash.VelFlash.desktop res/io.github.velflash.VelFlash.metainfo.xml
}

languages=$(grep -v '^#' po/LINGUAS)

if [ "$mode" = update ]; then
    extract po/velflash.pot
    # The template's date changes with every run; keep the file unchanged when nothing else did.
    if git diff --quiet -I'^"POT-Creation-Date:' -- po/velflash.pot 2>/dev/null; then
        git checkout -- po/velflash.pot 2>/dev/null || true
    fi
    for language in $languages; do
        msgmerge --quiet --update --backup=none --no-fuzzy-matching po/"$language".po po/velflash.pot
        msgattrib --no-obsolete --output-file=po/"$language".po po/"$language".po
    done
    exit 0
fi

[ "$mode" = --check ] || { echo "usage: $0 [--check]" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
extract "$scratch/marked.pot"
status=0
# msgcmp DEF REF: every message of REF must be in DEF.
if ! msgcmp --use-untranslated po/velflash.pot "$scratch/marked.pot"; then
    echo "po/velflash.pot lacks marked texts: run scripts/update_po.sh" >&2
    status=1
fi
for language in $languages; do
    if ! msgcmp po/"$language".po "$scratch/marked.pot"; then
        echo "po/$language.po lacks marked texts: run scripts/update_po.sh and translate them" >&2
        status=1
    fi
    stats=$(msgfmt --check --statistics --output-file=/dev/null po/"$language".po 2>&1) || {
        echo "$stats" >&2
        status=1
        continue
    }
    echo "po/$language.po: $stats"
    if [[ $stats == *untranslated* || $stats == *fuzzy* ]]; then
        echo "po/$language.po has untranslated or fuzzy messages" >&2
        status=1
    fi
done
exit $status
