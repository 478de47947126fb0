# The compiled module is typed where its names are public: the kestrune
# package re-exports all of it (kestrune/__init__.pyi). The wheel ships this
# file as the stub-only package _kestrune-stubs.
from kestrune import *
from kestrune import __all__ as __all__, __version__ as __version__
