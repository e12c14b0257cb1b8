"""`quorvane export --scheduler/--workers`: the export's cluster loop."""
