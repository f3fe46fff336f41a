#!/usr/bin/python3
# Ansible module: reads what the USB broadband receiver adapters of a host hold, through
# velflash-cli's list and info in JSON, and changes nothing.

DOCUMENTATION = r'''
module: velflash_facts
short_description: Read the firmware state of USB broadband receiver adapters
description:
  - "Runs C(velflash-cli list --json) and, for each adapter that is ready,
    C(velflash-cli info --json), and returns what they tell as C(ansible_facts.velflash)."
  - Reads only. No adapter is written and no call log is made, also outside check mode.
version_added: "1.0.0"
options:
  adapter:
    description: The adapter index (0, 1, ...), or C(all) for every adapter of the host.
    type: str
    default: all
  cli:
    description:
      - The velflash-cli program that lists the adapters and reads each one's flash, a path or a
        name looked up on the managed host's C(PATH).
    type: path
    default: velflash-cli
  timeout:
    description:
      - How many seconds velflash-cli may run. Past it velflash-cli is sent SIGTERM, which
        cancels an update the way Ctrl-C does, is killed if it has not ended 30 seconds later, and
        the task fails saying so.
    type: int
    default: 600
notes:
  - Supports check mode, in which it reads the same.
'''

EXAMPLES = r'''
- name: Read the adapters' versions
  velflash_facts:

- name: Show each adapter's version
  debug:
    msg: "{{ ansible_facts.velflash.adapters | map(attribute='version') | list }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts.
  returned: always
  type: dict
  contains:
    velflash:
      description: What the host's adapters hold.
      returned: always
      type: dict
      contains:
        policy:
          description:
            - The install policy in force (velflash.conf of the configuration folder), as
              C(velflash-cli verify --json) reports it, with C(error) saying why a malformed
              policy refuses every update (null when it does not).
          type: dict
          contains:
            file: {description: The policy file., type: str}
            present: {description: Whether the file is there., type: bool}
            readable: {description: Whether it could be read; false refuses every update., type: bool}
            requireSignature: {description: Only images signed by a trusted key., type: bool}
            minimumVersion: {description: "The rollback floor, or null.", type: str}
            approvedSha256: {description: "The only SHA-256 digests taken, or null for any.", type: list}
            allowOlder: {description: Whether C(allow_older) is honoured., type: bool}
            error: {description: "Why the policy cannot be read, or null.", type: str}
        trusted_keys:
          description: The IDs of the trusted public keys, as minisign shows them.
          type: list
          elements: str
        catalogue:
          description:
            - The signed catalogue the policy names (name, serial, issued, expires, source, keyId,
              sha256, images), as C(velflash-cli catalogue --json) reports it, or null with
              C(catalogue_error) saying why (no catalogue named, or it is refused).
          type: dict
        catalogue_error: {description: "Why there is no catalogue, or null.", type: str}
        adapters:
          description: One entry per adapter, in index order.
          type: list
          elements: dict
          contains:
            index: {description: The adapter index., type: int}
            state:
              description:
                - ready, busy, unsupported chip or unavailable, as C(velflash-cli list) tells.
                - Only a ready adapter's flash is read; the others have no loader and no slots.
              type: str
            chip:
              description: The flash chip's identification (manufacturer, device, supported).
              type: dict
            loader:
              description:
                - The loader (found, version, built, acceptable, wouldAsk), or null when the
                  adapter could not be read.
              type: dict
            slots:
              description:
                - Each image slot (offset, image, version, built, length, sha256), or null when
                  the adapter could not be read.
              type: list
            version: {description: "The version of the current image, or null.", type: str}
            current: {description: "The current image's slot and version, or null.", type: dict}
            driver: {description: The driver library's path., type: str}
            simulated: {description: Whether the driver library simulates the adapters., type: bool}
            newest:
              description:
                - "The version the signed catalogue in force offers this adapter (what
                  C(velflash_firmware) with C(version: newest) installs), or null when no
                  catalogue is in force or no image of it fits."
              type: str
            error:
              description:
                - Why the adapter could not be read, or null; for a busy or unavailable adapter
                  with the reason C(velflash-cli list) gives (the driver library's own words).
              type: str
'''

import json

from ansible.module_utils.basic import AnsibleModule

try:
    from ansible_collections.velflash.firmware.plugins.module_utils.velflash_cli import (
        adapter_index, argument_spec, run_cli)
except ImportError:
    # Run from the source folder, whose ansible.cfg names the modules and module_utils folders.
    from ansible.module_utils.velflash_cli import adapter_index, argument_spec, run_cli

READY = 'ready'
UNSUPPORTED = 'unsupported chip'
# How much of velflash-cli's output a message quotes.
TEXT_SHOWN = 200


class CliError(Exception):
    pass


def run_json(module, arguments):
    """velflash-cli's one JSON document, and its exit status; a {"error", "message"} object or no
    JSON at all raise CliError with what to say."""
    cli = module.params['cli']
    rc, out, err = run_cli(module, arguments)
    try:
        document = json.loads(out)
    except ValueError:
        detail = (err.strip() or out.strip())[:TEXT_SHOWN]
        raise CliError('cli %s printed no JSON (exit status %d)%s' % (cli, rc, ': ' + detail if detail else ''))
    if isinstance(document, dict) and 'error' in document:
        raise CliError(document.get('message') or document['error'])
    return rc, document


def adapter_facts(listed, info, error):
    current = listed.get('current') if isinstance(listed.get('current'), dict) else None
    driver = listed.get('driver') if isinstance(listed.get('driver'), dict) else {}
    # Without info, only an unsupported chip is known to be one.
    chip = {'manufacturer': listed.get('manufacturer'), 'device': listed.get('device'),
            'supported': False if listed.get('state') == UNSUPPORTED else None}
    if info is not None and isinstance(info.get('chip'), dict):
        chip = info['chip']
    return {
        'index': listed.get('index'),
        'state': listed.get('state'),
        'chip': chip,
        'loader': info.get('loader') if info is not None else None,
        'slots': info.get('slots') if info is not None else None,
        'version': current.get('version') if current else None,
        'current': current,
        'driver': driver.get('path'),
        'simulated': driver.get('simulated'),
        'error': error,
    }


def catalogue_facts(module, adapters):
    """The catalogue in force and its error; sets each adapter's newest. A host without a catalogue,
    or whose catalogue is refused, still has its facts."""
    for adapter in adapters:
        adapter['newest'] = None
    try:
        _, document = run_json(module, ['--json', 'catalogue'])
    except CliError as e:
        return None, str(e)
    if not isinstance(document, dict):
        return None, 'catalogue printed no object'
    newest = {}
    for item in document.get('adapters') or []:
        if isinstance(item, dict) and isinstance(item.get('newest'), dict):
            newest[item.get('index')] = item['newest'].get('version')
    for adapter in adapters:
        adapter['newest'] = newest.get(adapter['index'])
    return {key: value for key, value in document.items() if key != 'adapters'}, None


def main():
    module = AnsibleModule(
        argument_spec=argument_spec('all'),
        supports_check_mode=True,
    )
    p = module.params
    index = adapter_index(module)

    try:
        _, listed = run_json(module, ['--json', 'list'])
        if not isinstance(listed, list) or not all(isinstance(item, dict) for item in listed):
            raise CliError('cli %s listed no adapter objects: %s' % (p['cli'], json.dumps(listed)[:TEXT_SHOWN]))
        if index is not None:
            listed = [item for item in listed if item.get('index') == index]
            if not listed:
                raise CliError('adapter %d is not present on this host' % index)
        adapters = []
        for item in listed:
            info, error = None, None
            if item.get('state') == READY:
                try:
                    # A flash without a current image ends info with status 1, but it still
                    # tells what the flash holds.
                    _, info = run_json(module, ['--json', '--adapter', str(item.get('index')), 'info'])
                except CliError as e:
                    error = str(e)
                if info is not None and not isinstance(info, dict):
                    info, error = None, 'info printed no object'
            else:
                # An adapter that could not be opened says why (a device it may not open, say).
                reason = item.get('reason')
                error = 'not read (state: %s)%s' % (item.get('state'), ': %s' % reason if reason else '')
            adapters.append(adapter_facts(item, info, error))
        # The policy in force and the trusted keys; a malformed policy is reported, not a failure.
        _, signing = run_json(module, ['--json', 'verify'])
        if not isinstance(signing, dict) or not isinstance(signing.get('trustedKeys'), list):
            raise CliError('cli %s reported no policy: %s' % (p['cli'], json.dumps(signing)[:TEXT_SHOWN]))
        policy = signing.get('policy')
        if isinstance(policy, dict):
            policy = dict(policy, error=signing.get('message'))
        trusted = [key.get('keyId') for key in signing['trustedKeys'] if isinstance(key, dict)]
        catalogue, catalogue_error = catalogue_facts(module, adapters)
    except CliError as e:
        module.fail_json(msg=str(e), changed=False)
    module.exit_json(changed=False, ansible_facts={'velflash': {'adapters': adapters, 'policy': policy,
                                                                'trusted_keys': trusted, 'catalogue': catalogue,
                                                                'catalogue_error': catalogue_error}})


if __name__ == '__main__':
    main()
