"""Where the third-party sample files are: ROOT/../shared/data, or the folder that the
environment variable MATCHING_ENGINE_SAMPLE_DATA names. Tests that use them skip without."""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SAMPLE_DATA = Path(os.environ.get("MATCHING_ENGINE_SAMPLE_DATA", ROOT.parent / "shared" / "data"))


def needs(path: Path):
    """Skips a test, saying why, when a sample file is absent."""
    return pytest.mark.skipif(not path.exists(), reason=f"sample file not found: {path}")
