import pytest
from hypothesis import HealthCheck, settings

# The suite runs spread over the cores and under the sanitizer build, where one example can take many times
# its usual time: no property here is about speed, so the checks that time examples are off.
settings.register_profile("keldo", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("keldo")

import _keldo_native


@pytest.fixture(scope="session")
def kn():
    return _keldo_native
