"""Partitioned work on a Dask cluster: what a worker runs per partition, how it
paces its requests, and the export's cluster loop."""
