"""End-to-end tests of build/bin/nimbrel on Linux."""

from __future__ import annotations

import os
import signal
import socket
import stat
import time

import pytest
import requests

from launcher_run import VERSION, free_port_range, wait_for


def test_first_start_lays_out_the_runtime_and_logs_every_line(sandbox, port):
    proc = sandbox.start("-port", str(port))
    address = sandbox.wait_ready(port)
    assert address == f"http://127.0.0.1:{port}/"

    runtime = sandbox.runtime
    assert (runtime / ".ready").read_text() == VERSION
    server = runtime / "nimbrel-server"
    assert stat.S_IMODE(server.stat().st_mode) & 0o777 == 0o755
    assert (runtime / "web" / "index.html").is_file()
    assert stat.S_IMODE((runtime / "web" / "index.html").stat().st_mode) == 0o644
    assert not (runtime / "cacert.pem").exists()  # Linux: the system's certificates

    download = sandbox.home / "Downloads" / "Pixiv"
    lines = sandbox.log_lines()
    assert lines[0] == f"Nimbrel launcher {VERSION} 启动"
    assert lines[1] == f"data={sandbox.data} download={download}"
    assert lines[2] == f"解压运行环境到 {runtime}（首次启动会慢一些）"
    assert lines[3] == f"服务已就绪：{address}"
    assert download.is_dir()

    wait_for(lambda: sandbox.calls("chromium"), 10, "the browser")
    assert sandbox.calls("chromium") == [[f"--app={address}", "--window-size=1440,900"]]
    assert sandbox.calls("xdg-open") == []

    # The server: the runtime as working folder, the launcher's environment, outputs in the log.
    [pid] = sandbox.server_pids()
    assert os.readlink(f"/proc/{pid}/cwd") == str(runtime)
    env = sandbox.server_environ(pid)
    assert env["DATA_DIR"] == str(sandbox.data)
    assert env["DOWNLOAD_ROOT"] == env["PIXIV_DOWNLOAD_PATH"] == str(download)
    assert env["HOST"] == "127.0.0.1" and env["PORT"] == str(port) and env["DESKTOP_MODE"] == "1"
    assert env["PATH"] == f"{runtime}/bin:{sandbox.bin}"
    assert "SSL_CERT_FILE" not in env
    assert (sandbox.data / "server.out.log").exists()

    # Quitting from the front end ends the server with 0, and the launcher with it.
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0
    assert sandbox.server_pids() == []


def test_existing_instance_is_opened_not_started_again(sandbox, port):
    first = sandbox.start("-port", str(port), "-no-browser")
    address = sandbox.wait_ready(port)
    [server] = sandbox.server_pids()
    before = sandbox.log_lines()

    # The second start also lays out the application again, while the server runs from it.
    status, _ = sandbox.run("-port", str(port))
    assert status == 0
    after = sandbox.log_lines()[len(before):]
    assert after[-1] == f"已有实例在 {address}，直接打开"
    assert not any("解压运行环境到" in line for line in after)
    wait_for(lambda: sandbox.calls("chromium"), 10, "the browser")
    assert sandbox.calls("chromium") == [[f"--app={address}", "--window-size=1440,900"]]
    assert sandbox.server_pids() == [server]
    assert first.poll() is None

    sandbox.shutdown(port)
    assert first.wait(timeout=15) == 0


def test_port_fallback_past_a_foreign_listener(sandbox, port):
    foreign = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    foreign.bind(("127.0.0.1", port))
    foreign.listen(8)
    try:
        proc = sandbox.start("-port", str(port), "-no-browser")
        sandbox.wait_ready(port + 1)
        assert f"端口 {port} 被占用，改用 {port + 1}" in sandbox.log_lines()
        sandbox.shutdown(port + 1)
        assert proc.wait(timeout=15) == 0
    finally:
        foreign.close()


def test_all_ports_taken_ends_with_status_1_and_the_message(sandbox):
    start = free_port_range(50)
    held = []
    try:
        for p in range(start, start + 50):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        status, _ = sandbox.run("-port", str(start), timeout=120)
    finally:
        for s in held:
            s.close()
    assert status == 1
    error = f"找不到可用端口（{start}-{start + 49}）"
    assert sandbox.log_lines()[-1] == f"FATAL: {error}"
    log_path = sandbox.install / "launcher.log"
    zenity = sandbox.calls("zenity")
    assert zenity == [["--error", "--no-markup", "--title=Nimbrel", f"--text=启动失败：\n{error}\n\n日志：{log_path}"]]
    assert sandbox.server_pids() == []


def test_no_browser_opens_nothing_and_still_supervises(sandbox, port):
    proc = sandbox.start("-port", str(port), "--no-browser=true")
    sandbox.wait_ready(port)
    time.sleep(0.5)
    assert proc.poll() is None
    assert sandbox.calls("chromium") == [] and sandbox.calls("xdg-open") == []
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0


def test_server_killed_from_outside_ends_with_status_1(sandbox, port):
    proc = sandbox.start("-port", str(port), "-no-browser")
    sandbox.wait_ready(port)
    [pid] = sandbox.server_pids()
    os.kill(pid, signal.SIGKILL)
    assert proc.wait(timeout=15) == 1
    out_log = sandbox.data / "server.out.log"
    lines = sandbox.log_lines()
    assert lines[-2] == "服务退出: signal: killed"
    assert lines[-1] == f"FATAL: 服务异常退出：signal: killed（见 {out_log}）"
    [zenity] = sandbox.calls("zenity")
    log_path = sandbox.install / "launcher.log"
    assert zenity[-1] == f"--text=启动失败：\n服务异常退出：signal: killed（见 {out_log}）\n\n日志：{log_path}"


def test_pixiv_download_path_is_honoured(sandbox, port, tmp_path):
    downloads = tmp_path / "elsewhere" / "pixiv"
    proc = sandbox.start("-port", str(port), "-no-browser", PIXIV_DOWNLOAD_PATH=str(downloads))
    sandbox.wait_ready(port)
    assert f"data={sandbox.data} download={downloads}" in sandbox.log_lines()
    assert downloads.is_dir()
    [pid] = sandbox.server_pids()
    env = sandbox.server_environ(pid)
    assert env["DOWNLOAD_ROOT"] == env["PIXIV_DOWNLOAD_PATH"] == str(downloads)
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0


def test_options_override_folders(sandbox, port, tmp_path):
    proc = sandbox.start("-port", str(port), "-no-browser", "-data-dir", "d", f"--download-dir={tmp_path}/dl",
                         PIXIV_DOWNLOAD_PATH=str(tmp_path / "ignored"))
    sandbox.wait_ready(port)
    assert f"data={sandbox.base}/d download={tmp_path}/dl" in sandbox.log_lines()
    assert (sandbox.base / "d" / "server.out.log").exists()
    assert not (tmp_path / "ignored").exists()
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0


def test_without_a_browser_the_desktop_opener_is_used(sandbox, port):
    sandbox.remove_stand_in("chromium")
    proc = sandbox.start("-port", str(port))
    address = sandbox.wait_ready(port)
    wait_for(lambda: sandbox.calls("xdg-open"), 10, "xdg-open")
    assert sandbox.calls("xdg-open") == [[address]]
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0


def test_a_browser_that_fails_to_open_is_reported_and_the_run_goes_on(sandbox, port):
    sandbox.remove_stand_in("chromium")
    sandbox.remove_stand_in("xdg-open")
    proc = sandbox.start("-port", str(port))
    address = sandbox.wait_ready(port)
    wait_for(lambda: sandbox.calls("zenity"), 10, "the message box")
    assert any(line.startswith("打开浏览器失败: ") for line in sandbox.log_lines())
    assert sandbox.calls("zenity")[0][-1] == f"--text=服务已启动：\n{address}\n\n未能自动打开浏览器，请手动访问。"
    assert proc.poll() is None
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0


def test_without_a_display_no_window_opens_and_the_address_is_printed(sandbox, port):
    proc = sandbox.start("-port", str(port), DISPLAY=None)
    address = sandbox.wait_ready(port)
    time.sleep(0.3)
    sandbox.shutdown(port)
    assert proc.wait(timeout=15) == 0
    err = proc.stderr.read().decode()
    assert f"服务已启动：\n{address}\n\n未能自动打开浏览器，请手动访问。\n" in err
    assert f"服务已就绪：{address}" in err
    assert sandbox.calls("chromium") == [] and sandbox.calls("zenity") == []


def test_a_message_box_that_cannot_be_shown_goes_to_stderr(sandbox, port):
    sandbox.stand_in("zenity", status=1)  # a stale display
    sandbox.install.mkdir(parents=True)
    (sandbox.install / f"runtime-{VERSION}").write_text("a file where the runtime folder belongs")
    status, err = sandbox.run("-port", str(port))
    assert status == 1
    assert len(sandbox.calls("zenity")) == 1
    assert "启动失败：\n解压运行环境失败: " in err
    assert sandbox.log_lines()[-1].startswith("FATAL: 解压运行环境失败: ")


def test_help_exits_0_and_bad_options_exit_2(sandbox):
    status, err = sandbox.run("-h")
    assert status == 0
    assert "-no-browser" in err and "只启动服务，不打开浏览器" in err
    status, err = sandbox.run("--bogus")
    assert status == 2
    assert err.startswith("flag provided but not defined: -bogus\n")
    status, err = sandbox.run("-port", "not-a-number")
    assert status == 2
    assert err.startswith('invalid value "not-a-number" for flag -port: parse error\nUsage of ')
    assert not sandbox.install.exists()  # nothing done


def test_interrupting_the_launcher_stops_its_server(sandbox, port):
    proc = sandbox.start("-port", str(port), "-no-browser")
    sandbox.wait_ready(port)
    [pid] = sandbox.server_pids()
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=15) == 0  # the server stops cleanly and the run ends as a normal quit
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 5, "the server to end")


def test_ipv6_host_is_probed_on_the_ipv6_loopback(sandbox, port):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    proc = sandbox.start("-port", str(port), "-host", "::1", "-no-browser")
    address = sandbox.wait_ready(port, host="::1", timeout=20)
    assert requests.get(f"{address}api/health", timeout=5).json()["service"] == "nimbrel"
    requests.post(f"{address}api/desktop/shutdown", json={}, timeout=5).raise_for_status()
    assert proc.wait(timeout=15) == 0
