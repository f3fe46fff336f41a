# What both modules share: their common options, the adapter option's check, and how velflash-cli
# is run.

import os
import re
import signal
import subprocess

ALL_ADAPTERS = 'all'
ADAPTER_INDEX = re.compile(r'[0-9]+')
DEFAULT_CLI = 'velflash-cli'
# How long velflash-cli may run, in seconds, unless the task says otherwise: a whole update of
# one adapter takes well under a minute, and update --all runs its adapters side by side.
DEFAULT_TIMEOUT = 600
# After the timeout velflash-cli gets SIGTERM, which cancels an update the way Ctrl-C does: the
# adapter is left on a working image. Only if it has not ended this many seconds later is it
# killed.
CANCEL_GRACE = 30
# How much of velflash-cli's standard error a timeout's message quotes.
ERROR_SHOWN = 200


def argument_spec(adapter_default, **options):
    """The options both modules take, and the module's own."""
    spec = dict(adapter=dict(type='str', default=adapter_default),
                cli=dict(type='path', default=DEFAULT_CLI),
                timeout=dict(type='int', default=DEFAULT_TIMEOUT))
    spec.update(options)
    return spec


def adapter_index(module):
    """The adapter option as an index, or None for every adapter; anything else fails the task."""
    adapter = module.params['adapter']
    if adapter == ALL_ADAPTERS:
        return None
    if not ADAPTER_INDEX.fullmatch(adapter):
        module.fail_json(msg="adapter takes an index (0, 1, ...) or '%s', not %r" % (ALL_ADAPTERS, adapter))
    return int(adapter)


def _stop(process):
    """Cancels velflash-cli and its children, then kills them if they do not end; what they wrote."""
    for sent, wait in ((signal.SIGTERM, CANCEL_GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(process.pid, sent)
        except OSError:
            pass
        try:
            return process.communicate(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
    return process.communicate()


def run_cli(module, arguments):
    """velflash-cli's exit status, standard output and standard error; a program that cannot be
    started fails the task with the system's reason, having changed nothing, and one that runs
    past the timeout option is stopped and fails the task."""
    cli = module.params['cli']
    timeout = module.params['timeout']
    if timeout is not None and timeout <= 0:
        module.fail_json(msg='timeout takes a number of seconds above 0, not %d' % timeout, changed=False)
    environment = dict(os.environ)
    environment.update(getattr(module, 'run_command_environ_update', None) or {})
    try:
        # A session of its own, so that the children of update --all are stopped with it.
        process = subprocess.Popen([cli] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, start_new_session=True,
                                   universal_newlines=True, errors='surrogateescape')
    except OSError as e:
        module.fail_json(msg='cli %s does not run: %s' % (cli, e.strerror or e), changed=False)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        out, err = _stop(process)
        module.fail_json(msg='cli %s did not end within the timeout of %d s and was stopped%s'
                         % (cli, timeout, ': ' + err.strip()[-ERROR_SHOWN:] if err.strip() else ''),
                         rc=process.returncode, stdout=out, stderr=err)
    return process.returncode, out, err
