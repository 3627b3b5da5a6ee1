"""The Win32 launcher under wine: start-up sequence, runtime
extraction with the zone and FFmpeg filters, port choice, the hidden child process with its
environment block, the health wait, exit statuses, message boxes and the rundll32 fallback."""

from __future__ import annotations

import socket

import pytest

from wine_run import VERSION, build_dir, free_port_range, wait_for


def env_of(record: dict) -> dict[str, str]:
    return dict(e.split("=", 1) for e in record["environment"] if "=" in e and not e.startswith("="))


def test_first_start_lays_out_the_runtime_and_starts_a_hidden_server(box, port):
    box.install_edge()
    proc = box.start("-port", str(port))
    address = box.wait_ready(port)

    runtime = box.runtime
    assert (runtime / ".ready").read_bytes() == VERSION.encode()
    assert (runtime / "nimbrel-server.exe").is_file()
    assert (runtime / "web" / "index.html").is_file()
    assert (runtime / "tzdata" / "zones").is_file()
    assert (runtime / "tzdata" / "zoneinfo" / "Asia" / "Shanghai").is_file()
    assert not (runtime / "tzdata-test.dist-info").exists()
    assert (runtime / "bin" / "ffmpeg.exe").is_file()
    assert [p.name for p in (runtime / "bin").iterdir()] == ["ffmpeg.exe"]
    assert not (runtime / "ffmpeg-test").exists()
    assert (runtime / "cacert.pem").read_bytes().startswith(b"-----BEGIN CERTIFICATE-----")

    lines = box.log_lines()
    rt = box.windows(runtime)
    assert lines[0] == f"Nimbrel launcher {VERSION} 启动"
    assert lines[1] == f"data={box.windows(box.data)} download={box.windows(box.profile / 'Downloads' / 'Pixiv')}"
    assert lines[2] == f"解压运行环境到 {rt}（首次启动会慢一些）"
    assert lines[3] == f"服务已就绪：{address}"

    [record] = box.server_records()
    assert record["cwd"] == rt
    assert record["startup_flags"] & 0x101 == 0x101  # STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES
    assert record["show_window"] == 0  # SW_HIDE
    assert record["has_console"] is False  # CREATE_NO_WINDOW
    env = env_of(record)
    assert env["DATA_DIR"] == box.windows(box.data)
    assert env["DOWNLOAD_ROOT"] == env["PIXIV_DOWNLOAD_PATH"] == box.windows(box.profile / "Downloads" / "Pixiv")
    assert (env["HOST"], env["PORT"], env["DESKTOP_MODE"]) == ("127.0.0.1", str(port), "1")
    assert env["SSL_CERT_FILE"] == rt + "\\cacert.pem"
    paths = [e for e in record["environment"] if e.upper().startswith("PATH=")]
    assert len(paths) == 1 and paths[0].startswith(f"PATH={rt}\\bin;")
    out_log = (box.data / "server.out.log").read_text()
    assert "fake server on standard output" in out_log and "fake server on standard error" in out_log

    wait_for(lambda: box.calls("msedge.exe"), 20, "Edge")
    assert box.calls("msedge.exe") == [[f"--app={address}", "--window-size=1440,900"]]
    assert box.calls("xdg-open") == []

    assert box.request(port, "POST", "/api/desktop/shutdown") == 200
    assert proc.wait(timeout=30) == 0
    assert box.boxes() == []


def test_existing_instance_and_second_start_leave_the_running_server_alone(box, port):
    first = box.start("-port", str(port), "-no-browser")
    address = box.wait_ready(port)
    assert box.run("-port", str(port), "-no-browser") == 0
    assert box.log_lines()[-1] == f"已有实例在 {address}，直接打开"
    assert len(box.server_records()) == 1
    assert box.request(port, "POST", "/api/desktop/shutdown") == 200
    assert first.wait(timeout=30) == 0


def test_port_fallback_past_a_foreign_listener(box, port):
    foreign = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    foreign.bind(("127.0.0.1", port))
    foreign.listen(4)
    try:
        proc = box.start("-port", str(port), "-no-browser")
        box.wait_ready(port + 1)
        assert f"端口 {port} 被占用，改用 {port + 1}" in box.log_lines()
        assert box.request(port + 1, "POST", "/api/desktop/shutdown") == 200
        assert proc.wait(timeout=30) == 0
    finally:
        foreign.close()


def test_all_ports_taken_is_a_failure_with_its_message_box(box):
    start = free_port_range(50)
    held = []
    try:
        for p in range(start, start + 50):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        assert box.run("-port", str(start), "-no-browser") == 1
    finally:
        for s in held:
            s.close()
    error = f"找不到可用端口（{start}-{start + 49}）"
    assert box.log_lines()[-1] == f"FATAL: {error}"
    log = box.windows(box.install / "launcher.log")
    assert box.boxes() == [f"启动失败：\n{error}\n\n日志：{log}"]


def test_server_ending_with_another_status_is_a_failure(box, port):
    proc = box.start("-port", str(port), "-no-browser")
    box.wait_ready(port)
    box.request(port, "GET", "/exit/3")
    assert proc.wait(timeout=30) == 1
    out_log = box.windows(box.data / "server.out.log")
    assert box.log_lines()[-2:] == ["服务退出: exit status 3",
                                    f"FATAL: 服务异常退出：exit status 3（见 {out_log}）"]
    [message] = box.boxes()
    assert message.startswith(f"启动失败：\n服务异常退出：exit status 3（见 {out_log}）\n\n日志：")


def test_without_edge_or_chrome_the_address_opens_through_rundll32(box, port):
    proc = box.start("-port", str(port))
    address = box.wait_ready(port)
    # rundll32.exe url.dll,FileProtocolHandler → wine's browser hand-off → xdg-open
    wait_for(lambda: box.calls("xdg-open"), 60, "rundll32 to open the address")
    assert box.calls("xdg-open") == [[address]]
    assert box.request(port, "POST", "/api/desktop/shutdown") == 200
    assert proc.wait(timeout=30) == 0


def test_pixiv_download_path_and_options(box, port, tmp_path):
    downloads = "Z:" + str(tmp_path / "dl").replace("/", "\\")
    proc = box.start("-port", str(port), "-no-browser", PIXIV_DOWNLOAD_PATH=downloads)
    box.wait_ready(port)
    assert (tmp_path / "dl").is_dir()
    env = env_of(box.server_records()[0])
    assert env["DOWNLOAD_ROOT"] == env["PIXIV_DOWNLOAD_PATH"] == downloads
    assert box.request(port, "POST", "/api/desktop/shutdown") == 200
    assert proc.wait(timeout=30) == 0


def test_command_line_exit_statuses(box):
    assert box.run("-h") == 0
    assert box.run("-bogus") == 2
    assert box.run("-port", "x") == 2
    assert not box.install.exists()


def test_the_real_server_starts_from_the_laid_out_runtime_and_ends_with_the_launcher(box, port):
    """The whole desktop start-up on Windows: the launcher lays out nimbrel-server.exe and the
    front end, starts it hidden with its folders, and ends with status 0 when it shuts down."""
    if not (box.prefix.path.exists() and (build_dir() / "nimbrel-headless-server.exe").exists()):
        pytest.skip("the Windows server was not built (tools/win64-deps.sh)")
    proc = box.start("-port", str(port), "-no-browser", launcher="nimbrel-headless-server.exe")
    box.wait_ready(port)
    health = box.reply(port, "GET", "/api/health").json()
    assert (health["service"], health["version"]) == ("nimbrel", VERSION)
    status = box.reply(port, "GET", "/api/status").json()
    assert status["desktop"] is True
    assert status["environment"]["container_download_root"] == box.windows(box.profile / "Downloads" / "Pixiv")
    assert status["environment"]["data_dir"] == box.windows(box.data)
    assert box.reply(port, "GET", "/").text.startswith("<!doctype html>")
    assert (box.data / "settings.json").is_file() and (box.data / "app.db").is_file()
    assert box.request(port, "POST", "/api/desktop/shutdown") == 200
    assert proc.wait(timeout=60) == 0
    assert box.boxes() == []
