#!/usr/bin/env bash
# Checks the Ansible collection as an administrator meets it: ansible-doc shows both modules, the
# example playbook runs from the source folder, the collection builds and installs, and the test
# playbook runs its modules, from the installed collection, against three simulated adapters of
# this host.
# Arguments: the velflash-cli to run, the sample maker, the collection folder, the playbook.
set -euo pipefail
cli=$1 make_samples=$2 collection=$3 playbook=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/samples"
"$make_samples" "$work/samples" >/dev/null
export VELFLASH_SIM_ADAPTERS=3 VELFLASH_SIM_DIR="$work/state" VELFLASH_SIM_ERASE_MS=0
export ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_REMOTE_TEMP="$work/tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
# Each task hands its module to python3 on standard input rather than through a file of its own
# in the temporary folder: the same module run, without a copy and a clean-up for each of them.
export ANSIBLE_PIPELINING=1
export HOME="$work"
# The history stays in the test's folder: root's runs would otherwise keep it in /var/lib/velflash.
export XDG_STATE_HOME="$work/xdg-state"

# ansible-doc must print each module's documentation, not only end well.
for expected in "velflash_firmware:- allow_older" "velflash_facts:ansible_facts.velflash"; do
  module=${expected%%:*}
  doc=$(ansible-doc -M "$collection/plugins/modules" "$module")
  if ! grep -qF -- "${expected#*:}" <<<"$doc"; then
    echo "ansible-doc $module does not show '${expected#*:}':" >&2
    echo "$doc" >&2
    exit 1
  fi
done

# The example playbook from the source folder, whose ansible.cfg finds the modules without the
# collection installed, in check mode.
ANSIBLE_CONFIG="$collection/ansible.cfg" ansible-playbook -c local -i localhost, "$collection/playbook.yml" \
  --check --diff -e "cli=$cli image=$work/samples/firmware-1.1.efi"

ansible-galaxy collection build "$collection" --output-path "$work/dist" >/dev/null
ansible-galaxy collection install --offline -p "$work/collections" "$work/dist"/velflash-firmware-*.tar.gz >/dev/null
export ANSIBLE_COLLECTIONS_PATH="$work/collections"
ansible-doc velflash.firmware.velflash_facts >/dev/null

ansible-playbook -c local -i localhost, "$playbook" -e "cli=$cli samples=$work/samples state=$work/state"

# version: newest, from a catalogue in a folder signed by a key this host trusts, on fresh adapters.
mkdir -p "$work/conf/trusted-keys"
minisign -G -W -p "$work/conf/trusted-keys/test.pub" -s "$work/test.key" >/dev/null
"$cli" catalogue make "$work/pub" "$work/samples/firmware-1.1.efi" "$work/samples/firmware-1.2.bin" \
  --name lab --serial 1 --expires 2099-01-01 >/dev/null
minisign -S -s "$work/test.key" -m "$work/pub/catalogue.json" >/dev/null
printf 'catalogue = "%s"\ncatalogue-name = "lab"\n' "$work/pub" >"$work/conf/velflash.conf"
rm -rf "$work/state"
VELFLASH_CONFIG_DIR="$work/conf" ansible-playbook -c local -i localhost, "$(dirname "$playbook")/velflash_newest_test.yml" \
  -e "cli=$cli"
