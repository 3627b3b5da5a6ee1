"""Changes an author makes to a work during a test: pages added (or removed), the work uploaded
anew. The catalog itself is fixed; these are laid over it until the service is reset.

A new upload moves the work's upload date (detail `uploadDate`, summary `updateDate`) and gives
every page new bytes at the same address, as a replaced image would have.
"""

from __future__ import annotations

import threading

from .fixtures import catalog

_lock = threading.Lock()
_original_pages: dict[str, list] = {}
_upload_hours: dict[str, int] = {}  # work id → hours the upload date moved


def upload_hours(work_id: str) -> int:
    with _lock:
        return _upload_hours.get(work_id, 0)


def change_work(registry, work_id: str, pages: int | None = None, upload_hours: int | None = None) -> dict:
    """Gives the work `pages` pages (new ones shaped like its last) and/or moves its upload
    date by `upload_hours` hours from the original. Raises KeyError for an unknown work and
    ValueError for fewer than one page."""
    w = catalog.WORKS[work_id]
    with _lock:
        if pages is not None:
            if int(pages) < 1:
                raise ValueError("a work keeps at least one page")
            base = _original_pages.setdefault(work_id, list(w.pages))
            w.pages = [base[min(i, len(base) - 1)] for i in range(int(pages))]
        if upload_hours is not None:
            _upload_hours[work_id] = int(upload_hours)
        revision = _upload_hours.get(work_id, 0)
    registry.add_work(w, revision)
    return {"id": work_id, "pages": len(w.pages), "upload_hours": revision}


def reset(registry) -> None:
    with _lock:
        changed = set(_original_pages) | set(_upload_hours)
        for work_id, pages in _original_pages.items():
            catalog.WORKS[work_id].pages = pages
        _original_pages.clear()
        _upload_hours.clear()
    if registry is not None:
        for work_id in changed:
            registry.add_work(catalog.WORKS[work_id], 0)
