#!/usr/bin/env python3
"""The desktop program as a desktop program: its start-up stages, one instance, the tray, links.

  desktop_start_test.py <program> <artefact folder> [unittest names...]

<program> is the desktop program built with WebDriver automation. run_gui.sh gives a display, a
session bus and a fresh HOME; tests that need the credential store start an unlocked
gnome-keyring in that session, and `secret-tool` writes the stored values.
"""
import glob
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

import window_test
from desktop_test import CALL
from window_test import ARTIFACTS, PROGRAM, alive, wait_for

window_test.BROWSER_NAME = "kovrin-local-test"


APP_ID = "com.kovrin.local"


def config_dir():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], APP_ID)


def log_lines():
    lines = []
    for path in sorted(glob.glob(os.path.join(os.environ["XDG_STATE_HOME"], APP_ID, "logs", "*"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines.extend(f.read().splitlines())
    return lines


def kovrin_windows(visible=True):
    cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^Kovrin$"]
    return subprocess.run(cmd, capture_output=True, text=True).stdout.split()


def start_keyring():
    """An unlocked keyring on this test's session bus (the Secret Service)."""
    subprocess.run("printf %s kovrin-test | gnome-keyring-daemon --unlock --components=secrets",
                   shell=True, check=True, capture_output=True, timeout=30)


def store_secret(account, value):
    if value is None:
        subprocess.run(["secret-tool", "clear", "service", APP_ID, "account", account],
                       capture_output=True, timeout=30)
        return
    subprocess.run(["secret-tool", "store", "--label", account, "service", APP_ID,
                    "account", account], input=value, text=True, check=True, timeout=30)


class Started:
    """One start of the program by hand (no WebDriver), its standard error kept in a file."""

    def __init__(self, name, args=(), env=None):
        self.err_path = os.path.join(ARTIFACTS, f"{name}-{time.monotonic_ns()}.stderr")
        self.err = open(self.err_path, "w+b")
        self.proc = subprocess.Popen([PROGRAM, *args], env=env or os.environ,
                                     stdout=subprocess.DEVNULL, stderr=self.err)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.err.close()


class DesktopStartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        window_test.ShellWindowTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        window_test.ShellWindowTest.tearDownClass.__func__(cls)

    def call(self, w, cmd, args=None):
        return w.driver.execute_async_script(CALL, cmd, args or {})

    def window(self):
        w = window_test.Window(self.id().rsplit(".", 1)[1])
        self.addCleanup(self.close_window, w)
        return w

    @staticmethod
    def close_window(w):
        w.quit()
        wait_for("the program to end", lambda: not alive(w.pid), timeout=15)

    def started(self, args=(), env=None):
        s = Started(self.id().rsplit(".", 1)[1], args, env)
        self.addCleanup(s.stop)
        return s

    # ---- The set-up stages ----------------------------------------------------------------

    def test_setup_lines_with_an_unusable_configuration_folder(self):
        env = dict(os.environ, XDG_CONFIG_HOME="not/absolute")
        env.pop("HOME")
        env.pop("APPDATA", None)
        s = self.started(env=env)
        wait_for("the window", lambda: kovrin_windows(), timeout=30)
        prefixes = ["[app_config] 获取 app config 目录失败，AI 同意保持未同意、MCP/REST API 安全配置不可用：",
                    "[panic] 获取 app config 目录失败，跳过崩溃上报初始化：",
                    "[telemetry] 获取 app config 目录失败，用内存队列："]

        def stage_lines():
            lines = [l for l in s.stderr().splitlines() if l.startswith("[")]
            return [next((i for i, l in enumerate(lines) if l.startswith(p)), None)
                    for p in prefixes]

        # The set-up runs beside the window's first map: its lines may still be on their way.
        try:
            wait_for("the set-up lines", lambda: None not in stage_lines(), timeout=10)
        except AssertionError:
            pass
        text = s.stderr()
        found = stage_lines()
        self.assertNotIn(None, found, text)
        self.assertEqual(found, sorted(found), text)
        self.assertIsNone(s.proc.poll())

    def test_crash_consent_pending_report_and_fatal_signal(self):
        start_keyring()
        for stored, consent_set, consented in [("1", True, True), ("true", True, True),
                                               ("TRUE", True, False), (None, False, False)]:
            store_secret("crash_consent", stored)
            w = self.window()
            state = self.call(w, "crash_consent_state")["value"]
            self.assertEqual((state["consentSet"], state["consented"]), (consent_set, consented),
                             stored)
            self.assertFalse(state["hasPendingCrash"])
            self.close_window(w)

        # Undecided (no entry): a readable report fills the slot, a malformed one stays on disk.
        pending = os.path.join(config_dir(), "pending-crash.json")
        report = {"message": "boom", "location": "a.cpp:3", "backtraceLines": ["f"],
                  "appVersion": "kovrin-local@0.7.0-594", "timestampMs": 1}
        with open(pending, "w") as f:
            json.dump(report, f)
        w = self.window()
        state = self.call(w, "crash_consent_state")["value"]
        self.assertTrue(state["hasPendingCrash"])
        self.assertEqual(state["pendingCrash"]["message"], "boom")
        self.close_window(w)
        with open(pending, "w") as f:
            f.write('{"message": "half')
        w = self.window()
        self.assertFalse(self.call(w, "crash_consent_state")["value"]["hasPendingCrash"])
        self.close_window(w)
        with open(pending) as f:
            self.assertEqual(f.read(), '{"message": "half')
        os.remove(pending)

        # A fatal signal in the running program leaves its frames; the next start offers them.
        w = self.window()
        os.kill(w.pid, signal.SIGSEGV)
        wait_for("the program to die", lambda: not alive(w.pid), timeout=15)
        w.quit()
        w = self.window()
        state = self.call(w, "crash_consent_state")["value"]
        self.assertTrue(state["hasPendingCrash"], state)
        self.assertIn("SIGSEGV", state["pendingCrash"]["message"])

    def test_telemetry_stores_and_consent_survive_a_restart(self):
        start_keyring()
        w = self.window()
        for name in ("telemetry-queue.db", "telemetry-history.db", "telemetry-perf-daily.db"):
            db = os.path.join(config_dir(), name)
            self.assertTrue(os.path.isfile(db), name)
            tables = sqlite3.connect(db).execute(
                "SELECT name FROM sqlite_master WHERE type='table'").fetchall()
            self.assertTrue(tables, name)
        self.assertEqual(self.call(w, "telemetry_get_consent"), {"ok": True, "value": False})
        # The updater is there without update endpoints or key; its check says they are missing.
        self.assertEqual(self.call(w, "plugin:updater|check"), {
            "ok": False, "value": "未配置更新地址和公钥"})
        self.assertTrue(self.call(w, "telemetry_set_consent", {"value": True})["ok"])
        self.close_window(w)
        w = self.window()
        self.assertEqual(self.call(w, "telemetry_get_consent"), {"ok": True, "value": True})

    def test_restart_replaces_the_process_while_it_holds_the_application_id(self):
        w = self.window()
        self.assertEqual(len(kovrin_windows()), 1)
        threads = set(os.listdir(f"/proc/{w.pid}/task"))
        try:
            w.js("setTimeout(() => window.postMessage({kovrinIpc: 1, type: 'invoke', id: 7,"
                 " cmd: 'plugin:process|restart', args: '{}'}, '*'), 100)")
        except Exception:  # noqa: BLE001 - the page may go before WebDriver answers
            pass
        # The same process runs the program anew: of its old threads only the main one is left
        # (X may give the new window the old one's id, so the window alone tells nothing).
        wait_for("the program to start again", lambda: len(
            threads & set(os.listdir(f"/proc/{w.pid}/task"))) == 1, timeout=30)
        wait_for("its window", lambda: len(kovrin_windows()) == 1, timeout=30)
        time.sleep(1)
        self.assertTrue(alive(w.pid))
        os.kill(w.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(w.pid), timeout=15)

    # ---- The schemes ----------------------------------------------------------------------

    def install_panel_plugin(self, fetch_url):
        plugins = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "plugins")
        panel = os.path.join(plugins, "p-one", "panel")
        os.makedirs(panel, exist_ok=True)
        with open(os.path.join(panel, "index.html"), "w") as f:
            f.write('<!doctype html><p>panel</p><script src="panel.js"></script>')
        with open(os.path.join(panel, "panel.js"), "w") as f:
            # The refusal must be the panel policy's own, not a failed connection.
            f.write("let v = 'none';"
                    "document.addEventListener('securitypolicyviolation',"
                    " (e) => { v = e.violatedDirective; });"
                    "fetch(%s).then(() => 'reached', () => 'blocked')"
                    ".then(r => setTimeout(() => parent.postMessage({kvPanel: r + ' ' + v}, '*'),"
                    " 200));" % json.dumps(fetch_url))
        manifest = {"id": "p-one", "name": "P", "version": "1.0.0", "minAppVersion": "0.7.0",
                    "author": "A", "description": "D",
                    "panel": {"entry": "panel/index.html", "title": "P"}, "permissions": []}
        registry = {"entries": [{"enabled": True, "manifest_json": json.dumps(manifest),
                                 "authorized_permissions": [], "install_dir": "p-one",
                                 "source": "user"}]}
        with open(os.path.join(plugins, "registry.json"), "w") as f:
            json.dump(registry, f)

    def panel_answer(self, w):
        return w.driver.execute_async_script("""
const done = arguments[arguments.length - 1];
window.addEventListener('message', (e) => { if (e.data && e.data.kvPanel) done(e.data.kvPanel); });
setTimeout(() => done('no answer'), 5000);
const f = document.createElement('iframe');
f.src = 'plugin-panel://localhost/p-one/panel/index.html';
document.body.appendChild(f);
""")

    def test_plugin_panel_frame_only_in_developer_mode(self):
        server = window_test.LoopbackServer()
        self.addCleanup(server.close)
        self.install_panel_plugin(server.url + "/from-panel")
        os.makedirs(config_dir(), exist_ok=True)
        dev_mode = os.path.join(config_dir(), "dev-mode.json")
        with open(dev_mode, "w") as f:
            f.write('{"enabled": true}')
        w = self.window()
        w.driver.set_script_timeout(15)
        self.assertEqual(self.panel_answer(w), "blocked connect-src")
        self.close_window(w)
        with open(dev_mode, "w") as f:
            f.write('{"enabled": false}')
        w = self.window()
        w.driver.set_script_timeout(15)
        self.assertEqual(self.panel_answer(w), "no answer")
        self.assertEqual(server.hits, [])

    # ---- One instance, links and the tray ---------------------------------------------------

    def test_second_start_hands_over_links_and_exits(self):
        first = self.started()
        wid = wait_for("the window", lambda: kovrin_windows(), timeout=30)[0]
        wait_for("the set-up", lambda: os.path.exists(
            os.path.join(os.environ["XDG_DATA_HOME"], "applications", APP_ID + ".desktop")),
            timeout=30)
        link = "KOVRIN://callback?code=1&state=s"
        began = time.monotonic()
        second = subprocess.run([PROGRAM, link], capture_output=True, timeout=30)
        handover = time.monotonic() - began
        self.assertEqual(second.returncode, 0, second.stderr)
        with open(os.path.join(ARTIFACTS, "handover-seconds.txt"), "w") as f:
            f.write(f"{handover:.3f}\n")
        # The log names the link with its authorisation code taken out.
        logged = "KOVRIN://callback?code=[REDACTED]&state=s"
        got = wait_for("the link in the first instance's log", lambda: [
            l for l in log_lines() if logged in l], timeout=15)
        time.sleep(1)
        self.assertEqual(len([l for l in log_lines() if logged in l]), 1, got)
        self.assertEqual([l for l in log_lines() if "code=1" in l], [])
        self.assertIsNone(first.proc.poll())
        self.assertEqual(kovrin_windows(), [wid])

        # Without a link the second start brings the minimised first window forward.
        # The hand-over does not load the window's libraries: the loader's list of what it
        # loads names GIO and no WebKitGTK.
        subprocess.run(["xdotool", "windowminimize", "--sync", wid], check=True, timeout=30)
        wait_for("the window to go", lambda: wid not in kovrin_windows(), timeout=15)
        again = subprocess.run([PROGRAM], env=dict(os.environ, LD_DEBUG="files"),
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(again.returncode, 0, again.stderr[-2000:])
        self.assertIn("libgio-2.0.so", again.stderr)
        self.assertNotIn("libwebkit2gtk", again.stderr)
        wait_for("the window to come back", lambda: wid in kovrin_windows(), timeout=15)
        wait_for("the window to have the focus", lambda: subprocess.run(
            ["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip() == wid,
            timeout=15)

        handler = wait_for("the link handler", lambda: subprocess.run(
            ["xdg-mime", "query", "default", "x-scheme-handler/kovrin"], capture_output=True,
            text=True).stdout.strip(), timeout=15)
        self.assertEqual(handler, APP_ID + ".desktop")
        # Links start the program the user starts, not the whole program behind it.
        entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", APP_ID + ".desktop")
        with open(entry, encoding="utf-8") as f:
            self.assertIn(f'\nExec="{os.path.realpath(PROGRAM)}" %u\n', f.read())

    def test_close_hides_to_the_tray_and_the_menu_quits(self):
        start_keyring()
        store_secret("telemetry_consent", "true")
        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32", "--SetDockType", "false"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (tray.terminate(), tray.wait(10)))
        tray_window = wait_for("the tray", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(tray.pid)], capture_output=True,
            text=True).stdout.split(), timeout=30)[-1]


        def tray_windows():
            # Every window below the tray's: the icon, once embedded, is put among them.
            tree = subprocess.run(["xwininfo", "-tree", "-id", tray_window], capture_output=True,
                                  text=True).stdout
            return len(re.findall(r"^\s+0x[0-9a-f]+ ", tree, re.MULTILINE))

        before = tray_windows()
        s = self.started()
        wid = wait_for("the window", lambda: kovrin_windows(), timeout=30)[0]
        # The icon is embedded after the set-up's last stage, however long that takes.
        wait_for("the icon in the tray", lambda: tray_windows() > before, timeout=60)

        subprocess.run(["wmctrl", "-c", "Kovrin"], check=True, timeout=30)
        wait_for("the window to hide", lambda: wid not in kovrin_windows(), timeout=15)
        time.sleep(1)
        self.assertIsNone(s.proc.poll())

        geometry = dict(l.strip().split(": ", 1) for l in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", tray_window], capture_output=True,
            text=True).stdout.replace("=", ": ").splitlines())
        x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
        y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                       check=True, timeout=30)
        wait_for("the window to come back", lambda: wid in kovrin_windows(), timeout=15)

        def program_windows():
            # The visible windows the program made: X gives each client ids of its own range.
            mask = ~0x1FFFFF
            return {w for w in subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", ""], capture_output=True,
                text=True).stdout.split() if int(w) & mask == int(wid) & mask}

        shown = program_windows()
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "3"],
                       check=True, timeout=30)
        # The keys go to the menu only once it is there, however long that takes.
        wait_for("the tray's menu", lambda: program_windows() - shown, timeout=30)
        subprocess.run(["xdotool", "key", "Down", "Down", "Return"], check=True, timeout=30)
        self.assertEqual(s.proc.wait(15), 0)
        queue = sqlite3.connect(os.path.join(config_dir(), "telemetry-queue.db"))
        events = [json.loads(r[0])["event"] for r in
                  queue.execute("SELECT event_json FROM telemetry_events ORDER BY id")]
        self.assertEqual(events[-1], "app.quit")
        # The window came back through the tray and took the focus.
        self.assertIn("app.foreground", events)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
