"""What `quorvane export` and quorvane.dask share about a swap dataset: how a
block range is cut into partitions, the columns, how one partition is fetched,
and the per-process request pacing. Imports nothing of the command."""
