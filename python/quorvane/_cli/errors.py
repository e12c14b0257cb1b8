"""Errors the `quorvane` command reports as one line, without a traceback."""

from __future__ import annotations


class CommandError(Exception):
    """A run that cannot go on: bad input, no endpoint, an unusable directory.
    The message is complete and fits on one line."""

    exit_code = 1


class UsageError(CommandError):
    """The arguments themselves are wrong."""

    exit_code = 2


def one_line(text: str) -> str:
    """Native messages can span lines; a report line must not."""
    return " ".join(str(text).split())
