from .conftest_helpers import clean_fake_pixiv, fake_pixiv  # noqa: F401
