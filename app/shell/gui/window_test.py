#!/usr/bin/env python3
"""The real window under Xvfb and openbox, driven through WebKitWebDriver.

  window_test.py <program> <artefact folder> [unittest names...]

run_gui.sh gives it a display, a session bus and a fresh HOME. Every check measures something
the user would see or the page can tell: window geometry, DOM state, sampled colours, requests
that reached a loopback server.
"""
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

PROGRAM = sys.argv[1]
ARTIFACTS = sys.argv[2]
# The desktop program itself, for what must hold of it rather than of the test program.
DESKTOP_PROGRAM = os.environ.get("KOVRIN_LOCAL", "")
ORIGIN = "kovrin://localhost"
# The name the test program gives its automation session.
BROWSER_NAME = "kovrin-shell-test"


def wait_for(what, check, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - retried until the deadline
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=30).stdout


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Window:
    """One start of the program through a WebDriver session."""

    def __init__(self, name):
        opts = Options()
        opts.binary_location = PROGRAM
        opts.set_capability("browserName", BROWSER_NAME)
        self.driver = webdriver.WebKitGTK(
            executable_path=shutil.which("WebKitWebDriver"), options=opts,
            service_log_path=os.path.join(ARTIFACTS, f"{name}-webdriver.log"))
        self.service = self.driver.service
        self.driver.set_script_timeout(10)
        self.pid = wait_for("the program's process", lambda: [
            p for p in children_of(self.service.process.pid)
            if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(PROGRAM)])[0]
        self.wait_loaded()

    def wait_loaded(self):
        wait_for("the page", lambda: self.js("return document.readyState") == "complete")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, path):
        self.driver.get(ORIGIN + path)
        self.wait_loaded()

    def quit(self):
        try:
            self.driver.quit()
        except Exception:  # noqa: BLE001 - the program may already be gone
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def x_window():
    ids = wait_for("one window named Kovrin",
                   lambda: subprocess.run(["xdotool", "search", "--name", "^Kovrin$"],
                                          capture_output=True, text=True).stdout.split())
    return ids


def inner_size(wid):
    info = run("xwininfo", "-id", wid)
    size = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Width", "Height"):
            size[key] = int(value)
    return size["Width"], size["Height"]


def sample(png, x, y):
    text = run("convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
               f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:")
    return tuple(int(v) for v in text.split(","))


class LoopbackServer:
    """Counts every request that reaches it."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"reached")

            do_POST = do_GET  # noqa: N815

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.openbox = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_for("openbox", lambda: subprocess.run(["wmctrl", "-m"], capture_output=True)
                 .returncode == 0, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.openbox.terminate()
        cls.openbox.wait(10)

    def test_window_geometry_title_and_look(self):
        w = Window("window")
        try:
            ids = x_window()
            self.assertEqual(len(ids), 1, ids)
            wid = ids[0]
            wait_for("the configured size", lambda: inner_size(wid) == (1280, 820), timeout=5)
            self.assertEqual(w.driver.title, "Kovrin")
            # The interface marks its first frame and, once started, its ready point; the
            # screen follows shortly after. Both marks mean the main script ran under the
            # header policy; the style sheet's variables mean the style sheet loaded too.
            wait_for("the first paint", lambda: w.js(
                "return performance.getEntriesByName('kv-first-paint').length") > 0)
            wait_for("the interface ready", lambda: w.js(
                "return performance.getEntriesByName('kv-ready').length") > 0)
            self.assertEqual(w.js("return getComputedStyle(document.documentElement)"
                                  ".getPropertyValue('--window-bg').trim()"), "#fafaf8db")
            # The entry page says Chinese; the language provider then sets the resolved
            # language of the default preference.
            self.assertEqual(w.js("return document.documentElement.lang"), "zh-CN")
            self.assertEqual(w.js("return document.querySelector('h1').textContent"), "Kovrin")
            self.assertEqual(w.js("return !!document.getElementById('root')"), True)
            # No native material on this platform: the page is never marked.
            self.assertFalse(w.js("return document.documentElement.classList.contains("
                                  "'native-vibrancy')"))
            # The default icon decoded from the embedded PNG.
            self.assertEqual(run("xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c",
                                 " = $0x$1\n", "_NET_WM_ICON").strip(), "_NET_WM_ICON = 256x256")
            box = w.js("const r = document.querySelector('h1').getBoundingClientRect();"
                       " return [r.x, r.y, r.width, r.height].map(Math.round)")
            shot = os.path.join(os.environ["XDG_RUNTIME_DIR"], "window.png")

            def heading_darkness():
                run("import", "-window", wid, shot)
                return float(run("convert", shot, "-crop",
                                 f"{box[2]}x{box[3]}+{box[0]}+{box[1]}", "-colorspace", "gray",
                                 "-format", "%[fx:minima]", "info:"))

            # The heading is painted: dark pixels where the page puts it.
            wait_for("the heading on screen", lambda: heading_darkness() < 0.3)
            shutil.copy(shot, os.path.join(ARTIFACTS, "window.png"))
            # The light window background, on an opaque window (an RGBA one shows black).
            r, g, b = sample(shot, 40, 700)
            self.assertTrue(min(r, g, b) >= 235 and max(r, g, b) - min(r, g, b) <= 8, (r, g, b))

            run("xdotool", "windowsize", wid, "400", "300")
            wait_for("the minimum size", lambda: inner_size(wid) == (900, 600), timeout=5)
            time.sleep(0.3)
            self.assertEqual(inner_size(wid), (900, 600))
        finally:
            w.quit()
        # The program answers the web view's close signal and ends.
        wait_for("the program to end", lambda: not alive(w.pid), timeout=10)

    def test_policy_modules_and_navigation(self):
        w = Window("policy")
        server = LoopbackServer()
        try:
            w.open("/__test/csp.html")
            violations = wait_for("the inline script's violation", lambda: [
                v for v in w.js("return window.violations") if v.endswith(" inline")])
            self.assertTrue(violations[0].startswith("script-src"), violations)
            self.assertIsNone(w.js("return window.injectedRan === undefined ? null : true"))
            # The page's own inline script is covered by its hash in the header policy.
            self.assertTrue(w.js("return window.inlineRan"))
            self.assertTrue(w.js("return window.evalThrew"))
            self.assertIn("script-src eval", w.js("return window.violations"))

            w.open("/__test/module.html")
            self.assertEqual(wait_for("the module worker", lambda: w.js(
                "return window.workerAnswer")), 62)
            self.assertEqual(w.js("return window.moduleAnswer"), 42)

            w.open("/")
            attempts = [
                "location.href = arguments[0] + '/location'",
                "const a = document.createElement('a'); a.href = arguments[0] + '/link';"
                " document.body.appendChild(a); a.click()",
                "const f = document.createElement('form'); f.action = arguments[0] + '/form';"
                " f.method = 'post'; document.body.appendChild(f); f.submit()",
                "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                " m.content = '0;url=' + arguments[0] + '/refresh'; document.head.appendChild(m)",
                "window.open(arguments[0] + '/open')",
            ]
            for script in attempts:
                w.js(script, server.url)
                time.sleep(0.4)
            time.sleep(1.5)
            self.assertTrue(w.driver.current_url.startswith(ORIGIN + "/"), w.driver.current_url)
            self.assertEqual(w.driver.title, "Kovrin")
            self.assertEqual(len(w.driver.window_handles), 1)
            self.assertEqual(server.hits, [])
        finally:
            server.close()
            w.quit()

    def test_language_follows_the_system_and_the_theme_toggles(self):
        # A stored language the interface does not have counts as "system", which follows the
        # browser's first language: WebKit takes it from the process's locale, compiled here
        # into a folder of the test's own (LOCPATH) so the machine's locales stay as they are.
        locales = os.path.join(os.environ["XDG_RUNTIME_DIR"], "locales")
        os.makedirs(locales, exist_ok=True)
        results = {}
        for system in ("zh_TW", "de_DE"):
            run("localedef", "-i", system, "-f", "UTF-8", os.path.join(locales, f"{system}.UTF-8"))
            saved = {k: os.environ.get(k) for k in ("LC_ALL", "LOCPATH")}
            os.environ.update(LC_ALL=f"{system}.UTF-8", LOCPATH=locales)
            try:
                w = Window(f"language-{system}")
            finally:
                for k, v in saved.items():
                    if v is None:
                        os.environ.pop(k, None)
                    else:
                        os.environ[k] = v
            try:
                w.js("localStorage.setItem('kv-locale', JSON.stringify('fr'))")
                w.open("/")
                wait_for("the interface ready", lambda: w.js(
                    "return performance.getEntriesByName('kv-ready').length") > 0)
                results[system] = (w.js("return navigator.language"),
                                   w.js("return document.documentElement.lang"),
                                   w.js("return document.querySelector('.kv-theme-toggle').textContent"))
                if system == "zh_TW":
                    # Toggling twice: dark, then light again; the page follows each time.
                    states = []
                    for _ in range(2):
                        w.js("document.querySelector('.kv-theme-toggle').click()")
                        time.sleep(0.2)
                        states.append(w.js("return [document.documentElement.classList.contains('dark'),"
                                           " document.documentElement.dataset.theme,"
                                           " localStorage.getItem('kv-theme')]"))
                    self.assertEqual(states, [[True, "dark", '"dark"'], [False, "light", '"light"']])
            finally:
                w.quit()
            wait_for("the program to end", lambda: not alive(w.pid), timeout=10)
        self.assertEqual(results["zh_TW"][1:], ("zh-CN", "深色"), results)
        self.assertEqual(results["de_DE"][1:], ("en", "Dark"), results)

    def test_desktop_program_opens_no_inspector_port(self):
        self.assertTrue(DESKTOP_PROGRAM, "KOVRIN_LOCAL names the desktop program")
        # WebKit serves one of the two, so each is tried alone.
        for variable in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"):
            port = free_port()
            env = dict(os.environ, **{variable: f"127.0.0.1:{port}"})
            # The control: the test program, which keeps the variable for WebDriver, listens.
            control = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                wait_for(f"the test program's port ({variable})", lambda: port_open(port))
            finally:
                control.kill()
                control.wait(10)
            wait_for("the port to close", lambda: not port_open(port))

            desktop = subprocess.Popen([DESKTOP_PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(len(x_window()), 1)
                time.sleep(1)
                self.assertFalse(port_open(port), variable)
            finally:
                desktop.terminate()
                desktop.wait(10)
            wait_for("the window to go", lambda: subprocess.run(
                ["xdotool", "search", "--name", "^Kovrin$"], capture_output=True).returncode != 0)

    def test_local_storage_survives_restart_and_kill(self):
        w = Window("storage-1")
        w.js("localStorage.setItem('kv-gui-check', JSON.stringify('题库'))")
        w.quit()
        wait_for("the program to end", lambda: not alive(w.pid), timeout=10)

        w = Window("storage-2")
        try:
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-check')"), '"题库"')
            w.js("localStorage.setItem('kv-gui-killed', '1')")
            # WebKit commits local storage within about a second.
            time.sleep(2.5)
            os.kill(w.pid, signal.SIGKILL)
            wait_for("the killed program", lambda: not alive(w.pid), timeout=5)
        finally:
            w.quit()

        w = Window("storage-3")
        try:
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-killed')"), "1")
            self.assertEqual(w.js("return localStorage.getItem('kv-gui-check')"), '"题库"')
        finally:
            w.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
