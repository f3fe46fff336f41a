# What both modules share: their common options, the adapter option's check, and how velflash-cli
# is run.

import os
import re
import select
import signal
import subprocess
import time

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
# Once velflash-cli has ended, what is still in its pipes is read for at most this many seconds: a
# process it left behind (a driver library's helper) may hold them open for ever.
DRAIN_AFTER_EXIT = 2
# How often the reader looks whether velflash-cli has ended, in seconds.
EXIT_POLL = 0.2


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


class _Output(object):
    """velflash-cli's standard output and error, read as they come, until it has ended."""

    def __init__(self, process):
        self.process = process
        self.out = process.stdout.fileno()
        self.err = process.stderr.fileno()
        self.data = {self.out: bytearray(), self.err: bytearray()}
        self.open = set(self.data)

    def read_until_exit(self, seconds):
        """Reads until velflash-cli has ended and its pipes are drained (or DRAIN_AFTER_EXIT has
        passed since it ended); True then, False when it is still running after seconds (None:
        no limit)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        ended_at = None
        while True:
            now = time.monotonic()
            if ended_at is None and self.process.poll() is not None:
                ended_at = now
            if ended_at is not None and (not self.open or now - ended_at >= DRAIN_AFTER_EXIT):
                return True
            if deadline is not None and now >= deadline:
                return False
            if not self.open:
                # Both pipes ended while velflash-cli runs on: only its end is awaited.
                try:
                    self.process.wait(timeout=EXIT_POLL)
                except subprocess.TimeoutExpired:
                    pass
                continue
            wait = EXIT_POLL if deadline is None else max(0, min(EXIT_POLL, deadline - now))
            ready, _, _ = select.select(list(self.open), [], [], wait)
            for fd in ready:
                chunk = os.read(fd, 65536)
                if chunk:
                    self.data[fd] += chunk
                else:
                    self.open.discard(fd)

    def text(self, fd):
        """What a stream held, as text: bytes that are no UTF-8 kept as surrogates, line ends as
        Python's universal newlines give them."""
        text = bytes(self.data[fd]).decode('utf-8', 'surrogateescape')
        return text.replace('\r\n', '\n').replace('\r', '\n')

    def close(self):
        """Ends what velflash-cli left behind in its process group (a helper holding its pipes),
        and closes the pipes."""
        if self.open:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except OSError:
                pass
        self.process.stdout.close()
        self.process.stderr.close()
        return self.text(self.out), self.text(self.err)


def _stop(output):
    """Cancels velflash-cli and its children, then kills them if they do not end."""
    for sent, wait in ((signal.SIGTERM, CANCEL_GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(output.process.pid, sent)
        except OSError:
            pass
        if output.read_until_exit(wait):
            break
    output.process.wait()


def run_cli(module, arguments):
    """velflash-cli's exit status, standard output and standard error; a program that cannot be
    started fails the task with the system's reason, having changed nothing, and one that runs
    past the timeout option is stopped and fails the task. The task waits for velflash-cli, not
    for its pipes: once it has ended, what it left behind is ended too."""
    cli = module.params['cli']
    timeout = module.params['timeout']
    if timeout is not None and timeout <= 0:
        module.fail_json(msg='timeout takes a number of seconds above 0, not %d' % timeout, changed=False)
    environment = dict(os.environ)
    environment.update(getattr(module, 'run_command_environ_update', None) or {})
    try:
        # A session of its own, so that the children of update --all are stopped with it.
        process = subprocess.Popen([cli] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment, start_new_session=True)
    except OSError as e:
        module.fail_json(msg='cli %s does not run: %s' % (cli, e.strerror or e), changed=False)
    output = _Output(process)
    if not output.read_until_exit(timeout):
        _stop(output)
        out, err = output.close()
        module.fail_json(msg='cli %s did not end within the timeout of %d s and was stopped%s'
                         % (cli, timeout, ': ' + err.strip()[-ERROR_SHOWN:] if err.strip() else ''),
                         rc=process.returncode, stdout=out, stderr=err)
    process.wait()
    out, err = output.close()
    return process.returncode, out, err
