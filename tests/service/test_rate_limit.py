"""pixiv's rate limit (a storm of 429 replies, or error replies that say so): every request of the
server waits the cooldown out together, one probe goes first after each pause, the status reply
counts the cooldown down, and no item fails for it. The pauses are seconds here: the fake gives a
Retry-After of 1 s, or PIXIV_COOLDOWN_SECONDS shortens the growing pause of replies without one."""

from __future__ import annotations

import time

import pytest

from task_helpers import QUICK, VALID_COOKIE, ok, put_settings, wait_for, wait_task
from tests.fakes.fixtures import catalog

WORKS = catalog.BULK_ILLUSTS[:12]


def work_records(ids):
    return [{"id": i, "type": 0, "title": catalog.WORKS[i].title, "user_id": catalog.BULK_USER,
             "user_name": "bulk"} for i in ids]


def storm_replies(fake, since):
    """The fake's rate-limit replies after `since`, oldest first."""
    log = fake.requests()["log"]
    return sorted((e for e in log if e["fault"] and e["time"] >= since), key=lambda e: e["time"])


@pytest.mark.parametrize("storm, env, pauses", [
    # pixiv's 429 with Retry-After: every pause is that long
    ({"status": 429, "retry_after": "1"}, {}, [1.0] * 8),
    # no Retry-After: the pause doubles from the base
    ({"status": 429}, {"PIXIV_COOLDOWN_SECONDS": "0.5"}, [0.5, 1.0, 2.0, 4.0]),
    # a refusal whose body names the rate limit is one too
    ({"status": 403, "body_kind": "json_error", "message": "Rate limit exceeded", "retry_after": "1"}, {},
     [1.0] * 8),
], ids=["retry-after", "growing", "worded"])
def test_a_storm_delays_a_task_without_failing_an_item_and_one_request_per_cooldown(
        server_factory, clean_fake_pixiv, storm, env, pauses):
    fake_pixiv = clean_fake_pixiv  # the storm must not outlive the test
    srv = server_factory(**fake_pixiv.env(), **env)
    put_settings(srv, cookie=VALID_COOKIE, **QUICK)
    seconds = 5
    began = time.time()
    fake_pixiv.control(**storm, seconds=seconds)
    task = ok(srv.post("/api/tasks", json={"works": work_records(WORKS),
                                           "options": {"threads": 6, "skip_downloaded": False}}))["task"]

    cooling = wait_for(lambda: ok(srv.get("/api/status"))["cooldown"], timeout=10, what="a cooldown")
    while not cooling["active"]:
        cooling = ok(srv.get("/api/status"))["cooldown"]
    assert cooling["seconds"] >= 1

    body = wait_task(srv, task["id"], timeout=seconds + 30)
    assert body["task"]["status"] == "completed", body["task"]
    assert body["task"]["failed"] == 0 and body["task"]["success"] == len(WORKS)
    assert ok(srv.get("/api/status"))["cooldown"] == {"active": False, "seconds": 0}

    # Requests the six download threads sent before the first refusal reached the server belong to
    # no cooldown; after it, each cooldown lets exactly one probe through, no sooner than its pause.
    refused = storm_replies(fake_pixiv, began)
    assert refused, "the storm refused nothing"
    first_seen = refused[0]["done"] + 0.3
    probes = [e for e in refused if e["time"] > first_seen]
    assert len(probes) <= len(pauses), [round(e["time"] - began, 2) for e in refused]
    previous = refused[0]["done"]
    for probe, pause in zip(probes, pauses):
        assert probe["time"] - previous >= pause - 0.15, [round(e["time"] - began, 2) for e in refused]
        previous = probe["done"]


def test_cancel_and_server_stop_end_a_long_cooldown(server_factory, clean_fake_pixiv):
    fake_pixiv = clean_fake_pixiv  # the storm must not outlive the test
    srv = server_factory(**fake_pixiv.env())
    put_settings(srv, cookie=VALID_COOKIE, **QUICK)
    fake_pixiv.control(status=429, retry_after="60", seconds=60)
    task = ok(srv.post("/api/tasks", json={"works": work_records(WORKS[:3]), "options": {"threads": 1}}))["task"]
    wait_for(lambda: ok(srv.get("/api/status"))["cooldown"]["active"], timeout=10, what="a cooldown")

    ok(srv.post(f"/api/tasks/{task['id']}/cancel"))
    assert wait_task(srv, task["id"], timeout=5)["task"]["status"] == "cancelled"

    # A page's request does not wait: it is answered at once with the cooldown, and pixiv is not
    # asked (a browse request must not hold a request thread for the cooldown's minutes).
    asked = fake_pixiv.count("/ajax/illust/")
    r = srv.get("/api/illust", params={"id": WORKS[5]}, timeout=10)
    assert r.json()["reason"] == "rate_limited" and "限流冷却中" in r.json()["error"], r.text
    assert fake_pixiv.count("/ajax/illust/") == asked
    # The server told to stop during the cooldown ends at once (a stop that waited for the cooldown
    # would be killed after the grace period, a fault of stop()).
    assert srv.stop() == []
