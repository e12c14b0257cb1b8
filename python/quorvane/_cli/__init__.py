"""Pieces of the `quorvane` command shared by its subcommands."""
