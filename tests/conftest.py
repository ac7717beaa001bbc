import pytest

import _keldo_native


@pytest.fixture(scope="session")
def kn():
    return _keldo_native
