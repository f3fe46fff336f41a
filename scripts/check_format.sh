#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from the root .clang-format style.
set -euo pipefail
cd "$(dirname "$0")/.."
# The cipher's table is written by scripts/gen_blowfish_tables.py and checked against it instead.
git ls-files -z '*.cpp' '*.h' ':!image/blowfish_tables.cpp' | xargs -0 clang-format --dry-run --Werror
