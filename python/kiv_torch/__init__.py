"""PyTorch datasets and checkpoints over kiv_connector.

The extension `kiv_connector` does the work (listings, prefetching iterators, mapped reads,
background uploads); this package gives it the shapes PyTorch users expect. `torch` is an
optional dependency: import the submodules that need it only where it is installed.
"""

__all__: list[str] = []
