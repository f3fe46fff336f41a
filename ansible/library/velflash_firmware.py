#!/usr/bin/python3
# Ansible module: puts a firmware image on the USB broadband receiver adapters of a host with
# velflash-cli, reading nothing but its JSON events.

DOCUMENTATION = r'''
module: velflash_firmware
short_description: Update the firmware of USB broadband receiver adapters
description:
  - Runs C(velflash-cli update IMAGE --json --yes) for one adapter or for every adapter of the
    host, and reports each adapter's version before and after and the outcome.
  - Idempotent. An adapter that already holds the image is not changed.
  - In check mode the update runs with C(--dry-run): every check and no change to any adapter.
options:
  image:
    description: The image file on the managed host (plain, or an encrypted container).
    type: path
    required: true
  adapter:
    description: The adapter index, or C(all) for every adapter of the host.
    type: str
    default: "0"
  allow_older:
    description: Also write an image older than the one the adapter runs.
    type: bool
    default: false
  log:
    description: Write velflash-cli's call log to this file (with C(all), one file per adapter).
    type: path
  cli:
    description: The velflash-cli program to run.
    type: path
    default: velflash-cli
'''

EXAMPLES = r'''
- name: Roll out firmware 1.1 to every adapter
  velflash_firmware:
    image: /srv/firmware/firmware-1.1.efi
    adapter: all
'''

RETURN = r'''
adapters:
  description: One entry per adapter updated or checked.
  returned: always
  type: list
  elements: dict
  contains:
    adapter: {description: The adapter index., type: int}
    before: {description: The version the adapter ran before, or null when unknown., type: str}
    after: {description: The version it runs afterwards, or null when unknown., type: str}
    outcome: {description: "updated, already-current, declined, cancelled, failed or would-update.", type: str}
    last_error: {description: The adapter's last error line, or null., type: str}
'''

import json

from ansible.module_utils.basic import AnsibleModule

# The outcomes after which the adapter holds (or, in check mode, would get) the image.
GOOD = {'updated', 'already-current', 'would-update'}
CHANGING = {'updated', 'would-update'}


def parse_events(text):
    events = []
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            events.append(json.loads(line))
        except ValueError:
            continue
    return events


def entry(adapter, result):
    return {
        'adapter': adapter,
        'before': result.get('before'),
        'after': result.get('after'),
        'outcome': result.get('outcome') or 'failed',
        'last_error': result.get('lastError'),
        'error': result.get('error'),
    }


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type='path', required=True),
            adapter=dict(type='str', default='0'),
            allow_older=dict(type='bool', default=False),
            log=dict(type='path'),
            cli=dict(type='path', default='velflash-cli'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    every = p['adapter'] == 'all'
    if not every and not p['adapter'].isdigit():
        module.fail_json(msg="adapter takes an index (0, 1, ...) or 'all', not %r" % p['adapter'])

    command = [p['cli'], '--json']
    if p['log']:
        command += ['--log', p['log']]
    if not every:
        command += ['--adapter', p['adapter']]
    command += ['update', '--yes']
    if every:
        command.append('--all')
    if p['allow_older']:
        command.append('--allow-older')
    if module.check_mode:
        command.append('--dry-run')
    command += ['--', p['image']]

    rc, out, err = module.run_command(command)
    events = parse_events(out)
    adapters = []
    if every:
        summary = next((e for e in reversed(events) if e.get('event') == 'summary'), None)
        results = {e.get('adapter'): e for e in events if e.get('event') == 'result'}
        if summary is not None:
            for item in summary.get('adapters', []):
                index = item.get('adapter')
                adapters.append(entry(index, results.get(index, item)))
    else:
        result = next((e for e in reversed(events) if e.get('event') == 'result'), None)
        if result is not None:
            adapters.append(entry(int(p['adapter']), result))

    error = next((e for e in events if 'error' in e and 'event' not in e), None)
    changed = any(a['outcome'] in CHANGING for a in adapters)
    failed = [a for a in adapters if a['outcome'] not in GOOD]
    if not adapters:
        message = error['message'] if error else (err.strip() or 'velflash-cli gave no result')
        module.fail_json(msg=message, rc=rc, adapters=[], changed=False)
    if failed:
        message = '; '.join('adapter %s: %s' % (a['adapter'], a['last_error'] or a['outcome']) for a in failed)
        module.fail_json(msg=message, rc=rc, adapters=adapters, changed=changed)
    module.exit_json(changed=changed, adapters=adapters, rc=rc)


if __name__ == '__main__':
    main()
