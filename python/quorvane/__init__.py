"""Python module definition"""

from quorvane import _quorvane as _native

__doc__ = _native.__doc__
__all__ = list(_native.__all__)
# Re-export in the extension's own order, so the package looks like the module.
globals().update({_name: getattr(_native, _name) for _name in __all__})
