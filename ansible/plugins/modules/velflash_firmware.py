#!/usr/bin/python3
# Ansible module: puts a firmware image on the USB broadband receiver adapters of a host with
# velflash-cli, reading nothing but its JSON events.

DOCUMENTATION = r'''
module: velflash_firmware
short_description: Update the firmware of USB broadband receiver adapters
description:
  - Runs C(velflash-cli update IMAGE --json --yes) for one adapter or for every adapter of the
    host, and reports each adapter's version before and after and the outcome.
  - Idempotent. An adapter that already holds the image is not changed and reports no error.
  - An adapter that runs a newer version than the image is left as it is, with a warning, unless
    C(allow_older) is set.
  - "In check mode the update runs with C(--dry-run): it makes every check and changes no
    adapter, writes no call log, and reports as C(after) the version the update would install."
  - With C(--diff) the task shows each adapter's version before and after.
version_added: "1.0.0"
options:
  image:
    description:
      - The image file on the managed host (plain, or an encrypted container).
      - One of I(image) and I(version) is required.
    type: path
  version:
    description:
      - C(newest) installs on each adapter the newest image that the host's signed catalogue
        offers it (velflash-cli's C(update --newest)); an adapter that holds it already is
        C(already-current). Excludes I(image), I(checksum) and I(signature).
    type: str
    choices: [newest]
  adapter:
    description: The adapter index (0, 1, ...), or C(all) for every adapter of the host.
    type: str
    default: "0"
  allow_older:
    description:
      - Install the image also on an adapter that runs a newer version.
      - Without it such an adapter is left as it is, with a warning, and the task does not fail.
      - Where the host's install policy says C(allow-older = false), such an adapter is left as
        it is and the task fails, its message naming the policy's file and key.
    type: bool
    default: false
  force:
    description:
      - Answer Yes to the question about a missing, unreadable or too old loader (velflash-cli's
        C(--force)). Without it such an adapter is not updated and the task fails.
    type: bool
    default: false
  checksum:
    description:
      - Install only an image file whose SHA-256 is this, written C(sha256:) and 64 hex digits.
      - Any other file is refused before an adapter is opened, and the task fails.
    type: str
  require_signature:
    description:
      - Install only an image signed by a trusted key (velflash-cli's C(--require-signature)),
        whatever the host's policy says; it can only tighten the policy.
      - An image refused by its signature or the policy fails the task before an adapter is opened.
    type: bool
    default: false
  signature:
    description:
      - The image's minisign signature file on the managed host (default the image's name with
        C(.minisig) added).
    type: path
  log:
    description:
      - Write velflash-cli's call log to this file (with C(all), one file per adapter).
      - Not written in check mode, so that a check leaves the log of the last real run as it is.
    type: path
  cli:
    description:
      - The velflash-cli program to run, a path or a name looked up on the managed host's C(PATH).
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
  - Supports check mode and diff mode.
'''

EXAMPLES = r'''
- name: Roll out firmware 1.1 to every adapter
  velflash_firmware:
    image: /srv/firmware/firmware-1.1.efi
    adapter: all
    checksum: sha256:a9dea68399486d415114a49a4f5c19596524366cdfa81233cf53b3e634db3792

- name: Go back to 1.0 on adapter 1, with a velflash-cli that is not on PATH
  velflash_firmware:
    image: /srv/firmware/firmware-1.0.efi
    adapter: 1
    allow_older: true
    cli: /opt/velflash/bin/velflash-cli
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
    after:
      description:
        - The version it runs afterwards, or null when unknown.
        - In check mode, the version it would run after the update.
      type: str
    outcome:
      description:
        - updated, already-current, kept-newer, declined, cancelled, failed, refused or would-update.
        - "kept-newer: the adapter runs a newer version than the image and was left as it is."
        - "refused: a check of the image file (its checksum, signature or the install policy) refused it
          before the adapter was opened; error names the check. The adapter was not touched."
        - unconfirmed when the new image was committed but the flash could not be read back to confirm
          that it is the current one; the task fails and reports a change, since the flash was written.
      type: str
    last_error: {description: "The adapter's last error line, or null.", type: str}
    error: {description: "The code of why the update failed or was refused, or null.", type: str}
outcome:
  description:
    - refused when a check refused the image file before any adapter was opened, for adapter all
      (the task fails and adapters is empty; error names the check).
  returned: when the image file was refused for adapter all
  type: str
error:
  description: The code of the check that refused the image file.
  returned: when the image file was refused for adapter all
  type: str
diff:
  description: Each adapter's version before and after, one line per adapter (in diff mode).
  returned: when diff mode is on
  type: dict
'''

import json
import re

from ansible.module_utils.basic import AnsibleModule

try:
    from ansible_collections.velflash.firmware.plugins.module_utils.velflash_cli import (
        adapter_index, argument_spec, run_cli)
except ImportError:
    # Run from the source folder, whose ansible.cfg names the modules and module_utils folders.
    from ansible.module_utils.velflash_cli import adapter_index, argument_spec, run_cli

# The outcomes after which the adapter holds (or, in check mode, would get) the image, or is
# rightly left on a newer version.
GOOD = {'updated', 'already-current', 'would-update', 'kept-newer'}
# The outcomes after which the flash was (or would be) written.
CHANGING = {'updated', 'would-update', 'unconfirmed'}
# How much of a faulty line of velflash-cli's the message quotes.
LINE_SHOWN = 200
UNCONFIRMED_MESSAGE = ('the new image was written and committed, but the flash could not be read back '
                       'to confirm that it is the current one')
CHECKSUM = re.compile(r'sha256:([0-9A-Fa-f]{64})')
# The questions velflash-cli asks before it installs an image older than the adapter's, and
# before it goes on with a missing, unreadable or too old loader.
OLDER_QUESTION = 'older'
# The error of a result the install policy caused, whose lastError names the policy's file and key.
POLICY_REFUSED = 'policy-refused'
LOADER_QUESTION = 'loader'
# The outcome of an image file a check refused before the adapter was opened.
REFUSED = 'refused'
FORCE_HINT = 'force: true answers Yes'
# How the diff names a version that is not known (no image, or not read).
NO_VERSION = '(none)'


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


def declined(events, question, default_adapter):
    """The adapters whose answer to the question was No (with --all each event names its adapter)."""
    return {e.get('adapter', default_adapter) for e in events
            if e.get('event') == 'answer' and e.get('id') == question and e.get('yes') is False}


def entry(adapter, result, kept_newer, check_mode):
    outcome = result.get('outcome') or 'failed'
    last_error = result.get('lastError')
    after = result.get('after')
    if outcome == 'already-current':
        # Holding the image already is the state asked for, not an error.
        last_error = None
    elif kept_newer and outcome == 'declined' and result.get('error') != POLICY_REFUSED:
        # Declined without the policy's word: the image was older and allow_older was not set.
        outcome = 'kept-newer'
        last_error = None
    elif check_mode and outcome == 'would-update':
        after = result.get('newVersion')
    return {
        'adapter': adapter,
        'before': result.get('before'),
        'after': after,
        'outcome': outcome,
        'last_error': last_error,
        'error': result.get('error'),
    }


def failure(adapter, loader_refused):
    if adapter['adapter'] in loader_refused:
        return '%s (%s)' % (adapter['last_error'] or adapter['outcome'], FORCE_HINT)
    if adapter['outcome'] == 'unconfirmed':
        if adapter['last_error']:
            return '%s (%s)' % (UNCONFIRMED_MESSAGE, adapter['last_error'])
        return UNCONFIRMED_MESSAGE
    return adapter['last_error'] or adapter['outcome']


def versions(adapters, key):
    return ''.join('adapter %s: %s\n' % (a['adapter'], a[key] or NO_VERSION) for a in adapters)


def build_command(p, index, check_mode, sha256):
    command = ['--json']
    # A dry run would write a log of its own, over the one of the last real run.
    if p['log'] and not check_mode:
        command += ['--log', p['log']]
    if index is not None:
        command += ['--adapter', str(index)]
    command += ['update', '--yes']
    if index is None:
        command.append('--all')
    if p['allow_older']:
        command.append('--allow-older')
    if p['force']:
        command.append('--force')
    if sha256:
        command += ['--sha256', sha256]
    if p['require_signature']:
        command.append('--require-signature')
    if p['signature']:
        command += ['--signature', p['signature']]
    if check_mode:
        command.append('--dry-run')
    if p['version'] == 'newest':
        command.append('--newest')
    else:
        command += ['--', p['image']]
    return command


def main():
    module = AnsibleModule(
        argument_spec=argument_spec('0',
                                    image=dict(type='path'),
                                    version=dict(type='str', choices=['newest']),
                                    allow_older=dict(type='bool', default=False),
                                    force=dict(type='bool', default=False),
                                    checksum=dict(type='str'),
                                    require_signature=dict(type='bool', default=False),
                                    signature=dict(type='path'),
                                    log=dict(type='path')),
        supports_check_mode=True,
        required_one_of=[['image', 'version']],
        mutually_exclusive=[['image', 'version'], ['version', 'checksum'], ['version', 'signature']],
    )
    p = module.params
    own_index = adapter_index(module)
    every = own_index is None
    sha256 = None
    if p['checksum'] is not None:
        match = CHECKSUM.fullmatch(p['checksum'])
        if not match:
            module.fail_json(msg="checksum takes 'sha256:' and 64 hex digits, not %r" % p['checksum'])
        sha256 = match.group(1).lower()

    rc, out, err = run_cli(module, build_command(p, own_index, module.check_mode, sha256))
    events, fault = parse_events(out)
    kept_newer = declined(events, OLDER_QUESTION, own_index)
    loader_refused = declined(events, LOADER_QUESTION, own_index)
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
            adapters.append(entry(index, known or item, index in kept_newer, module.check_mode))
    else:
        result = next((e for e in reversed(events) if e.get('event') == 'result'), None)
        if result is not None:
            adapters.append(entry(own_index, result, own_index in kept_newer, module.check_mode))

    error = next((e for e in events if 'error' in e and 'event' not in e), None)
    changed = any(a['outcome'] in CHANGING for a in adapters)
    failed = [a for a in adapters if a['outcome'] not in GOOD]
    for a in adapters:
        if a['outcome'] == 'kept-newer':
            module.warn('adapter %s runs %s, newer than the image: left as it is (allow_older: true '
                        'installs the image)' % (a['adapter'], a['before']))
    extra = {}
    if module._diff and adapters:
        extra['diff'] = {'before': versions(adapters, 'before'), 'after': versions(adapters, 'after')}
    if fault is not None:
        module.fail_json(msg=fault, rc=rc, adapters=adapters, changed=changed, **extra)
    if not adapters:
        message = (error.get('message') if error else None) or 'cli %s gave no result (exit status %d)%s' % (
            p['cli'], rc, ': ' + err.strip()[:LINE_SHOWN] if err.strip() else '')
        if error and error.get('outcome') == REFUSED:
            # Refused for every adapter at once, before any was opened.
            module.fail_json(msg=message, rc=rc, adapters=[], changed=False, outcome=REFUSED, error=error.get('error'))
        module.fail_json(msg=message, rc=rc, adapters=[], changed=False)
    if failed:
        message = '; '.join('adapter %s: %s' % (a['adapter'], failure(a, loader_refused)) for a in failed)
        module.fail_json(msg=message, rc=rc, adapters=adapters, changed=changed, **extra)
    # velflash-cli ends with 1 when it left an adapter on a newer version; for the task that is
    # no failure, and Ansible would count any other status than 0 as one.
    module.exit_json(changed=changed, failed=False, adapters=adapters, rc=rc, **extra)


if __name__ == '__main__':
    main()
