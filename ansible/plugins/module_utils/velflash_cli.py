# What both modules share: their common options, the adapter option's check, and how velflash-cli
# is run.

import re

ALL_ADAPTERS = 'all'
ADAPTER_INDEX = re.compile(r'[0-9]+')
DEFAULT_CLI = 'velflash-cli'


def argument_spec(adapter_default, **options):
    """The options both modules take, and the module's own."""
    spec = dict(adapter=dict(type='str', default=adapter_default),
                cli=dict(type='path', default=DEFAULT_CLI))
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


def run_cli(module, arguments):
    """velflash-cli's exit status, standard output and standard error; a program that cannot be
    started fails the task with the system's reason, having changed nothing."""
    cli = module.params['cli']
    try:
        return module.run_command([cli] + arguments, handle_exceptions=False)
    except OSError as e:
        module.fail_json(msg='cli %s does not run: %s' % (cli, e.strerror or e), changed=False)
