"""pytest fixtures for the fake pixiv service; import them into a conftest.py:

    from tests.fakes.conftest_helpers import fake_pixiv, clean_fake_pixiv  # noqa: F401

- `fake_pixiv` (session): one service over TLS with a fresh test CA; yields the `FakePixiv`
  (`.origin`, `.image_base`, `.image_hosts`, `.ca_file`, `.env()`, `.control(...)`,
  `.configure(...)`, `.reset()`, `.requests()`, `.count()`, `.fixture_ids`).
- `clean_fake_pixiv`: the same service with faults, counters and configuration reset before
  and after the test, for tests that script faults or count requests.
"""

from __future__ import annotations

import pytest

from .pixiv_service import FakePixiv
from .test_ca import make_test_ca


@pytest.fixture(scope="session")
def fake_pixiv(tmp_path_factory) -> FakePixiv:
    ca = make_test_ca(tmp_path_factory.mktemp("fake-pixiv-ca"))
    fake = FakePixiv(ca.cert_file, ca.key_file, ca.ca_file).start()
    yield fake
    fake.stop()


@pytest.fixture
def clean_fake_pixiv(fake_pixiv) -> FakePixiv:
    fake_pixiv.reset()
    yield fake_pixiv
    fake_pixiv.reset()
