"""FunASR speech recognition runner: everything lives in the extension module."""

from scribe_runner._scribe_runner import *  # noqa: F401,F403
from scribe_runner._scribe_runner import _DLL_DIRECTORY_HANDLES  # noqa: F401
