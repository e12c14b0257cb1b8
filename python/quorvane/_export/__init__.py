"""`quorvane export`: swaps of a block range written as a dataset of part files,
one per block partition, with a manifest that lets an interrupted run resume."""
