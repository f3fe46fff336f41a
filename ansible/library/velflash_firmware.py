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
  - In check mode the update runs with C(--dry-run), which makes every check and changes no
    adapter, and no call log is written.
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
    description:
      - Write velflash-cli's call log to this file (with C(all), one file per adapter).
      - Not written in check mode, so that a check leaves the log of the last real run as it is.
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
    before: {description: "The version the adapter ran before, or null when unknown.", type: str}
    after: {description: "The version it runs afterwards, or null when unknown.", type: str}
    outcome:
      description:
        - updated, already-current, declined, cancelled, failed or would-update.
        - unconfirmed when the new image was committed but the flash could not be read back to confirm
          that it is the current one; the task fails and reports a change, since the flash was written.
      type: str
    last_error: {description: "The adapter's last error line, or null.", type: str}
'''

import json

from ansible.module_utils.basic import AnsibleModule

# The outcomes after which the adapter holds (or, in check mode, would get) the image.
GOOD = {'updated', 'already-current', 'would-update'}
# The outcomes after which the flash was (or would be) written.
CHANGING = {'updated', 'would-update', 'unconfirmed'}
# How much of a faulty line of velflash-cli's the message quotes.
LINE_SHOWN = 200
UNCONFIRMED_MESSAGE = ('the new image was written and committed, but the flash could not be read back '
                       'to confirm that it is the current one')


def parse_events(text):
    """The JSON objects among the lines, and what is wrong with the first line that is JSON but
    no object (or None): velflash-cli prints one object per line, so anything else is its fault."""
    events = []
    fault = None
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict):
            events.append(event)
        elif fault is None:
            fault = 'velflash-cli printed a line that is not a JSON object: %s' % line[:LINE_SHOWN]
    return events, fault


def entry(adapter, result):
    return {
        'adapter': adapter,
        'before': result.get('before'),
        'after': result.get('after'),
        'outcome': result.get('outcome') or 'failed',
        'last_error': result.get('lastError'),
        'error': result.get('error'),
    }


def failure(adapter):
    if adapter['outcome'] == 'unconfirmed':
        if adapter['last_error']:
            return '%s (%s)' % (UNCONFIRMED_MESSAGE, adapter['last_error'])
        return UNCONFIRMED_MESSAGE
    return adapter['last_error'] or adapter['outcome']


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
    # A dry run would write a log of its own, over the one of the last real run.
    if p['log'] and not module.check_mode:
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
    events, fault = parse_events(out)
    adapters = []
    if every:
        summary = next((e for e in reversed(events) if e.get('event') == 'summary'), None)
        results = {e['adapter']: e for e in events
                   if e.get('event') == 'result' and isinstance(e.get('adapter'), int)}
        items = summary.get('adapters') if summary is not None else []
        if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
            fault = fault or ('velflash-cli printed a summary without a list of adapter objects: %s'
                              % json.dumps(summary)[:LINE_SHOWN])
            items = []
        for item in items:
            index = item.get('adapter')
            known = results.get(index) if isinstance(index, int) else None
            adapters.append(entry(index, known or item))
    else:
        result = next((e for e in reversed(events) if e.get('event') == 'result'), None)
        if result is not None:
            adapters.append(entry(int(p['adapter']), result))

    error = next((e for e in events if 'error' in e and 'event' not in e), None)
    changed = any(a['outcome'] in CHANGING for a in adapters)
    failed = [a for a in adapters if a['outcome'] not in GOOD]
    if fault is not None:
        module.fail_json(msg=fault, rc=rc, adapters=adapters, changed=changed)
    if not adapters:
        message = (error.get('message') if error else None) or err.strip() or 'velflash-cli gave no result'
        module.fail_json(msg=message, rc=rc, adapters=[], changed=False)
    if failed:
        message = '; '.join('adapter %s: %s' % (a['adapter'], failure(a)) for a in failed)
        module.fail_json(msg=message, rc=rc, adapters=adapters, changed=changed)
    module.exit_json(changed=changed, adapters=adapters, rc=rc)


if __name__ == '__main__':
    main()
