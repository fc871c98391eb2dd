"""`python -m kiv_torch VERB ...`: the command line (see kiv_torch.cli)."""

from .cli import entry

entry()
