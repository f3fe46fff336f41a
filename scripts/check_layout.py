#!/usr/bin/env python3
"""Refuses an include that breaks the layout: each product folder may include its own headers and
those of the folders below it that LAYOUT names, and nothing else of the tree; the folders that do
not draw (everything but the desktop program's) include no Qt header, and the core includes no
library beyond the standard one and the system's.

    scripts/check_layout.py [SOURCE_DIR]   prints every include that breaks it; status 1 if any
"""
import pathlib
import re
import sys

# folder: the folders whose headers it may include besides its own. A folder not named here is
# no product folder (tests, benchmarks, fuzzers, tools) and may include anything.
LAYOUT = {
    "sys": set(),
    "i18n": set(),
    "driver": set(),
    "device": {"driver", "i18n", "sys"},
    "image": {"device", "sys"},
    "digest": {"image", "sys"},
    "update": {"device", "i18n", "image"},
    "power": {"i18n", "sys"},
    "history": {"device", "i18n", "sys", "update"},
    "signing": {"image", "sys"},
    "catalogue": {"device", "digest", "history", "image", "signing", "sys"},
    "kit": {"device", "digest", "history", "image", "sys"},
    "program": {"device", "i18n", "sys", "update"},
    "session": {"device", "digest", "history", "i18n", "image", "power", "program", "signing", "sys", "update"},
    "supervisor": {"device", "digest", "history", "i18n", "power", "program", "sys", "update"},
    "terminal": {"device", "digest", "history", "i18n", "image", "power", "program", "session", "signing",
                 "supervisor", "sys", "update"},
    "report": {"catalogue", "device", "digest", "history", "i18n", "image", "program", "session", "signing", "sys",
               "terminal", "update"},
    "cli": {"catalogue", "device", "digest", "history", "i18n", "image", "kit", "power", "program", "report",
            "session", "signing", "supervisor", "sys", "terminal", "update"},
    "platform": {"i18n", "sys"},
    "res": {"i18n", "platform"},
    "ui": {"device", "i18n", "platform", "res", "session", "sys", "update"},
    "app": {"device", "i18n", "platform", "program", "res", "session", "sys", "ui", "update"},
}
# The folders outside the product, which may include anything.
OUTSIDE_PRODUCT = {"tests", "bench", "fuzz", "scripts", "build", "debian", "docs", "ansible", "completion", "cmake", "po"}
# The desktop program's folders, the only ones that include Qt.
QT_FOLDERS = {"platform", "res", "ui", "app"}
# The core: the C++ standard library and the system's headers only.
CORE = {"device", "image", "update"}
# The driver library's interface is plain C; only device/ reads it.
DRIVER_INTERFACE = "driver/vel_dll.h"

SOURCE_SUFFIXES = {".cpp", ".h", ".c", ".hpp"}
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# What the core may include in angle brackets: a standard header (no suffix), a C header of the
# system (name.h), or one of the system's folders.
CORE_ANGLED = re.compile(r"^([a-z_]+|[a-z_]+\.h|(sys|linux|netinet|arpa)/[a-z_/]+\.h)$")


def refusals(root: pathlib.Path):
    for folder, allowed in LAYOUT.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            name = path.relative_to(root)
            for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
                where = f"{name}:{number}"
                if m := QUOTED.match(text):
                    target = m.group(1)
                    top = target.split("/", 1)[0] if "/" in target else folder
                    if top in LAYOUT and top != folder and top not in allowed:
                        yield f"{where}: {folder}/ may not include {target}"
                    elif top == "driver" and folder != "driver" and target != DRIVER_INTERFACE:
                        yield f"{where}: only the driver library's interface ({DRIVER_INTERFACE}) is shared"
                elif m := ANGLED.match(text):
                    target = m.group(1)
                    if folder not in QT_FOLDERS and re.match(r"Q[A-Za-z]*(/|$)", target):
                        yield f"{where}: {folder}/ draws nothing and may not include <{target}>"
                    elif folder in CORE and not CORE_ANGLED.match(target):
                        yield f"{where}: the core takes the standard library only, not <{target}>"


def circle():
    """A folder that LAYOUT lets reach itself through the folders it may include, or None."""
    done, path = set(), []

    def visit(folder):
        if folder in path:
            return " -> ".join(path[path.index(folder):] + [folder])
        if folder in done:
            return None
        path.append(folder)
        for below in sorted(LAYOUT.get(folder, ())):
            if found := visit(below):
                return found
        path.pop()
        done.add(folder)
        return None

    return next((found for folder in sorted(LAYOUT) if (found := visit(folder))), None)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    missing = [folder for folder in LAYOUT if not (root / folder).is_dir()]
    if missing:
        print(f"no such folder: {', '.join(missing)}", file=sys.stderr)
        return 1
    unplaced = sorted(
        path.name
        for path in root.iterdir()
        if path.is_dir() and path.name not in LAYOUT and path.name not in OUTSIDE_PRODUCT and not path.name.startswith(".")
        and any(p.suffix in SOURCE_SUFFIXES for p in path.rglob("*"))
    )
    if unplaced:
        print(f"folders with sources that the layout does not place: {', '.join(unplaced)}", file=sys.stderr)
        return 1
    if loop := circle():
        print(f"the layout runs in a circle: {loop}", file=sys.stderr)
        return 1
    found = list(refusals(root))
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
