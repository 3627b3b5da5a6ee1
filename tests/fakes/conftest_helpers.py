"""pytest fixtures for the fake pixiv service; import them into a conftest.py:

    from tests.fakes.conftest_helpers import fake_pixiv, clean_fake_pixiv  # noqa: F401

- `fake_pixiv` (session): one service over TLS with a fresh test CA; yields the `FakePixiv`
  (`.origin`, `.image_base`, `.image_hosts`, `.ca_file`, `.env()`, `.control(...)`,
  `.configure(...)`, `.reset()`, `.requests()`, `.count()`, `.fixture_ids`).
- `clean_fake_pixiv`: the same service with faults, counters and configuration reset before
  and after the test, for tests that script faults or count requests.
"""

from __future__ import annotations

import os

import pytest

from .pixiv_service import FakePixiv
from .test_ca import DEFAULT_NAMES, make_test_ca


@pytest.fixture(scope="session")
def fake_pixiv(tmp_path_factory) -> FakePixiv:
    # Windows' TLS (Schannel) checks a server only by its DNS names: a server under test there
    # reaches the images through another name of this machine, given here.
    image_host = os.environ.get("NIMBREL_FAKE_IMAGE_HOST", "127.0.0.1")
    names = DEFAULT_NAMES if image_host in DEFAULT_NAMES else DEFAULT_NAMES + (image_host,)
    ca = make_test_ca(tmp_path_factory.mktemp("fake-pixiv-ca"), names=names)
    fake = FakePixiv(ca.cert_file, ca.key_file, ca.ca_file, image_host=image_host).start()
    yield fake
    fake.stop()


@pytest.fixture
def clean_fake_pixiv(fake_pixiv) -> FakePixiv:
    fake_pixiv.reset()
    yield fake_pixiv
    fake_pixiv.reset()
