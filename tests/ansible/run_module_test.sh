#!/usr/bin/env bash
# Runs the velflash_firmware module test playbook against three simulated adapters, locally.
# Arguments: the velflash-cli to run, the sample maker, the module folder, the playbook.
set -euo pipefail
cli=$1 make_samples=$2 library=$3 playbook=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/samples"
"$make_samples" "$work/samples" >/dev/null
export VELFLASH_SIM_ADAPTERS=3 VELFLASH_SIM_DIR="$work/state" VELFLASH_SIM_ERASE_MS=0
export ANSIBLE_LIBRARY="$library" ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_REMOTE_TEMP="$work/tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export HOME="$work"
# The module's documentation is what ansible-doc shows: it must parse.
ansible-doc velflash_firmware >/dev/null
ansible-playbook -c local -i localhost, "$playbook" -e "cli=$cli samples=$work/samples"
