"""`python -m quorvane ...` runs the `quorvane` command."""

import sys

from quorvane.cli import main

sys.exit(main())
