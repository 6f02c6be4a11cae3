#!/usr/bin/env python3
"""The settings dialog in the real window against the real back end: signing in and out on the
account tab, the MCP server of the developer tab, and the appearance choices across a restart.

  settings_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program. The sign-in goes to a real OpenID Connect provider
(npm oidc-provider) on 127.0.0.1; the browser the program opens is a stub that records the
address, and the provider's pages are played with curl (drive_login.sh); the link back reaches
the running window through a second start, as it would from the system browser. The MCP client
is the MCP TypeScript SDK's own streamable-HTTP client. The cloud sync runs against the fake
synchronisation service (tests/fakes/cloud/server.mjs), which also plays the other device.
"""
import glob
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium.common.exceptions import ElementClickInterceptedException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import window_test
from ai_test import FakeOllama
from browser_detail_test import kvq, picture, read, write_item
from browser_list_test import RECORD_CALLS
from desktop_start_test import APP_ID, start_keyring
from desktop_test import FakeChat
from frame_test import FrameWindowTest
from window_test import PROGRAM, read_clipboard, run, set_clipboard, wait_for

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SDK = os.path.join(SOURCE, "app", "mcp", "sdk_test", "node_modules", "@modelcontextprotocol",
                   "sdk", "dist", "esm")

# Connects with the token, lists the tools and prints their names (or the error) as JSON.
MCP_CLIENT = """
const [sdk, url, token] = process.argv.slice(1);
const { Client } = await import(sdk + "/client/index.js");
const { StreamableHTTPClientTransport } = await import(sdk + "/client/streamableHttp.js");
const client = new Client({ name: "settings-window-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } } });
try {
  await client.connect(transport);
  const listed = await client.listTools();
  const found = await client.callTool({ name: "search", arguments: { query: "函数" } });
  console.log(JSON.stringify({ tools: listed.tools.map((t) => t.name), searched: !found.isError }));
  await transport.terminateSession();
  await client.close();
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.message || e) }));
}
"""


# Appended to the panel page: a direct message to the window's command relay, which a panel
# frame must not reach. The outcome is left on the panel's body for the test to read.
DIRECT_CALL = """
(() => {
  const id = 424242;
  let answered = false;
  window.addEventListener("message", (e) => {
    if (e.data && e.data.kovrinIpc === 1 && e.data.id === id) answered = true;
  });
  parent.postMessage({ kovrinIpc: 1, type: "invoke", id, cmd: "plugin_panel_invoke",
    args: JSON.stringify({ pluginId: "hello", libPath: "", method: "kv.set",
      params: { key: "direct", value: "1" } }) }, "*");
  setTimeout(() => { document.body.dataset.direct = answered ? "answered" : "no answer"; }, 1500);
})();
"""


# What a reader sees under a selector as characters of the source: its text outside typeset
# formulas (whose nodes hold the glyphs and, hidden, the formula's source), and the sources of
# the formulas typeset there; null until the part is there.
SHOWN = """
const root = document.querySelector(arguments[0]);
if (!root) return null;
const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
let text = '';
while (walker.nextNode())
  if (!walker.currentNode.parentElement.closest('.katex')) text += walker.currentNode.textContent;
return {text, formulas: [...root.querySelectorAll('.katex annotation')].map((a) => a.textContent)};
"""


def answer_dialog(title, path):
    """Types `path` into the window shell's file dialog titled `title` and confirms it."""
    wid = wait_for(f"the dialog {title}", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
        text=True).stdout.split(), timeout=20)[0]
    # Pasted in one piece: typed keys race the location field's completion, whose guess (the
    # folder's only sub-folder) is taken out again before the folder is entered and accepted.
    set_clipboard(path + "/")
    run("xdotool", "windowactivate", "--sync", wid)
    # Out of the recent files, where nothing can be opened, to a folder.
    run("xdotool", "key", "alt+Home")
    run("xdotool", "key", "ctrl+l")
    run("xdotool", "key", "ctrl+v")

    def gone():
        if wid not in subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                      f"^{title}$"], capture_output=True,
                                     text=True).stdout.split():
            return True
        run("xdotool", "windowactivate", "--sync", wid)
        run("xdotool", "key", "Delete", "Return")
        return False
    wait_for(f"the dialog {title} answered", gone, timeout=20, step=1.0)


def mcp_tools(addr, token):
    out = subprocess.run(["node", "--input-type=module", "-e", MCP_CLIENT, "file://" + SDK,
                          f"http://{addr}/mcp", token],
                         capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout.strip().splitlines()[-1])


def secret(account):
    return subprocess.run(["secret-tool", "lookup", "service", APP_ID, "account", account],
                          capture_output=True, text=True, timeout=30).stdout


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def config_file(name):
    return os.path.join(os.environ["XDG_CONFIG_HOME"], APP_ID, name)


class OidcPeer:
    def __init__(self):
        self.proc = subprocess.Popen(
            ["node", os.path.join(SOURCE, "app/login/testdata/oidc_peer.mjs"),
             os.path.join(SOURCE, "ui/node_modules"), "testclient", "https://api.test",
             "https://sync.test"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        words = self.proc.stdout.readline().split()
        self.base = f"http://127.0.0.1:{words[1]}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def install_browser_stub(record):
    """The system browser for http and https links: a program that appends each address to
    `record`."""
    script = os.path.join(os.environ["HOME"], "browser-stub.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "browser-stub.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Browser stub\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "a") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=browser-stub.desktop\n"
                "x-scheme-handler/https=browser-stub.desktop\n")


class FakeCloud:
    """The fake synchronisation service (tests/fakes/cloud/server.mjs) on 127.0.0.1: the sync
    API, the login token endpoint the sync client signs in at, and the control API a test uses
    to seed it, play the other device and read back what it holds."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["node", os.path.join(SOURCE, "tests/fakes/cloud/server.mjs")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        words = self.proc.stdout.readline().split()
        self.base = f"http://127.0.0.1:{words[1]}"

    def control(self, op, args=None):
        data = None if op in ("state", "requests", "objects") else json.dumps(args or {}).encode()
        request = urllib.request.Request(f"{self.base}/__fake/{op}", data=data,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())

    def questions(self, library_id):
        """The library's live questions in the cloud: localQid -> source text."""
        library = self.control("state")["libraries"].get(library_id, {})
        return {q["localQid"]: q["sourceTex"] for q in library.get("questions", {}).values()
                if not q["deleted"]}

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class FakeMaker:
    """The account back end on loopback: contributed questions and the WeChat binding, kept in
    memory, and two administrator's AI call logs; each request is recorded with its method, path, bearer token and body."""

    def __init__(self):
        self.requests = []
        self.contributions = [
            {"contribution_id": "c-1", "question_hash": "aaaa1111bbbb2222", "contributed_at":
             "2026-12-01T08:00:00Z", "revoked_at": None, "purge_completed_at": None},
            {"contribution_id": "c-2", "question_hash": "cccc3333dddd4444", "contributed_at":
             "2026-12-02T08:00:00Z", "revoked_at": None, "purge_completed_at": None},
            {"contribution_id": "c-3", "question_hash": "eeee5555ffff6666", "contributed_at":
             "2026-12-03T08:00:00Z", "revoked_at": None, "purge_completed_at": None}]
        self.bound = False
        self.scans = 0
        self.categories = ["sync_event"]
        self.authorized = []
        self.refuse_preferences = None
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body):
                data = json.dumps(body).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_one(self):
                size = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(size)) if size else None
                owner.requests.append((self.command, self.path,
                                       self.headers.get("Authorization", ""), body))
                self.reply(*owner.answer(self.command, self.path, body))

            do_GET = do_POST = do_PATCH = do_DELETE = handle_one

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, method, path, body):
        if (method, path) == ("GET", "/contributions"):
            return 200, {"contributions": self.contributions, "active_count": sum(
                1 for c in self.contributions if not c["revoked_at"])}
        if (method, path) == ("POST", "/contributions/revoke"):
            hit = [c for c in self.contributions if not c["revoked_at"] and (
                body.get("revoke_all") or c["contribution_id"] == body.get("contribution_id"))]
            for c in hit:
                c["revoked_at"] = "2026-12-30T00:00:00Z"
            return 200, {"revoked": len(hit)}
        if (method, path) == ("GET", "/wechat/bind/status"):
            # The phone scans the code at the second look after it was shown.
            if self.scans:
                self.scans += 1
                if self.scans > 2:
                    self.bound, self.scans = True, 0
            return 200, {"bound": self.bound, "categories": self.categories if self.bound else None,
                         "unsubscribed": False}
        if (method, path) == ("POST", "/wechat/bind/qrcode"):
            self.scans = 1
            return 200, {"qrcode_url": "https://mp.weixin.qq.com/cgi-bin/showqrcode?ticket=t1",
                         "scene_id": 7, "expires_in": 600}
        if (method, path) == ("GET", "/wechat/subscribe/status"):
            return 200, {"authorized_categories": self.authorized,
                         "configured_categories": self.categories}
        if (method, path) == ("PATCH", "/wechat/bind/preferences"):
            if self.refuse_preferences:
                return 400, {"code": "INVALID_REQUEST", "message": self.refuse_preferences}
            self.categories = body["categories"]
            return 200, {}
        if (method, path) == ("DELETE", "/wechat/bind"):
            self.bound = False
            return 200, {}
        if method == "GET" and path.startswith("/admin/ai-logs?"):
            return 200, [self.ai_log("6f1d2c3b-0000-4000-8000-000000000001", "classify",
                                     "deepseek-chat", "分类这道题", "函数"),
                         self.ai_log("6f1d2c3b-0000-4000-8000-000000000002", "solve", "qwen-max",
                                     "解这道题", "x=3")]
        return 404, {"code": "NOT_FOUND", "message": f"{method} {path}"}

    @staticmethod
    def ai_log(ident, purpose, model, prompt, response):
        return {"id": ident, "user_id": "teacher1", "ts": "2026-12-29T10:00:00Z",
                "provider": model.split("-")[0], "model": model, "purpose": purpose,
                "qid_hash": "abcd", "prompt": prompt, "response": response, "input_tokens": 12,
                "output_tokens": 3, "cost_cny": 0.01, "status": "ok", "error_code": ""}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class FakeModelServer:
    """An HTTP server on loopback standing in for an AI provider or a local LM Studio: it
    answers the model listings ("/v1/models", LM Studio's "/api/v0/models") with `models` for
    the bearer token `token` (any request when `token` is None) and refuses any other with 401;
    each listing's path and token are recorded."""

    def __init__(self, token, models):
        self.token = token
        self.models = models
        self.seen = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                auth = self.headers.get("Authorization", "")
                owner.seen.append((self.path, auth))
                if owner.token is not None and auth != f"Bearer {owner.token}":
                    status, body = 401, {"error": {"message": "invalid api key"}}
                elif self.path.endswith("/api/v0/models"):
                    status, body = 200, {"data": [{"id": m, "state": "loaded", "type": "llm"}
                                                  for m in owner.models]}
                elif self.path.endswith("/models"):
                    status, body = 200, {"object": "list", "data": [
                        {"id": m, "object": "model"} for m in owner.models]}
                else:
                    status, body = 404, {"error": {"message": self.path}}
                data = json.dumps(body).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def ai_secret(account):
    """The AI key service's entry `account` as the system's secret store holds it ("" if none)."""
    return subprocess.run(["secret-tool", "lookup", "service", APP_ID + ".ai-key", "account",
                           account], capture_output=True, text=True, timeout=30).stdout


class NoticeWatch:
    """The desktop notices sent on the session bus while it runs: the texts of each Notify."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session",
             "interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True).start()
        # The monitor gives up its own name on the bus once it watches.
        wait_for("the bus monitor", lambda: any("member=NameLost" in l for l in self.lines))

    def titled(self, title):
        """How many notices titled `title` went out so far."""
        return sum(1 for l in list(self.lines) if l.strip() == f'string "{title}"')

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


# Where an element is and what the page shows at its centre, for a failure that says why a
# click did not take.
WHERE_IT_IS = """
const e = document.querySelector(arguments[0]);
if (!e) return 'no such element';
const r = e.getBoundingClientRect();
const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
return JSON.stringify({box: [r.x, r.y, r.width, r.height], view: [innerWidth, innerHeight],
                       shown: getComputedStyle(e).visibility + ' ' + getComputedStyle(e).display,
                       atCentre: at ? at.outerHTML.slice(0, 200) : null});
"""


# Where a plug-in's open panel stands against its entry: the boxes of the frame, of the entry
# (its content box) and of the entry's buttons together.
PANEL_PLACE = """
const entry = document.querySelector(`.kv-plugins-installed [data-plugin='${arguments[0]}']`);
const frame = entry.querySelector('iframe.kv-plugin-panel').getBoundingClientRect();
const e = entry.getBoundingClientRect();
const s = getComputedStyle(entry);
const buttons = [...entry.querySelectorAll(':scope > button, :scope > label')]
  .map((b) => b.getBoundingClientRect());
const box = (r) => ({left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom});
return {frame: box(frame),
        entry: {left: e.left + parseFloat(s.paddingLeft),
                width: e.width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)},
        buttons: {bottom: Math.max(...buttons.map((b) => b.bottom))}};
"""


class SettingsWindowTest(FrameWindowTest):
    def setUp(self):
        # Sessions and keys go to an unlocked keyring of this test's session bus.
        start_keyring()
        super().setUp()
        self.w.driver.set_script_timeout(60)

    def open_settings(self):
        # The toasts sit over the help menu's corner: the user closes them first, and again when
        # one that arrived meanwhile (the end of an import, say) takes the click.
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        wait_for("no toasts", lambda: not self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toast"))

        def choose_preferences():
            self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
            item = ".kv-help-menu [data-help=preferences]"
            try:
                if not self.w.driver.find_elements(By.CSS_SELECTOR, item):
                    self.q(".kv-help-trigger").click()
                found = self.w.driver.find_elements(By.CSS_SELECTOR, item)
                if not found:
                    return None
                found[0].click()
            except ElementClickInterceptedException:
                return None
            return True

        wait_for("the help menu's preferences", choose_preferences)
        return wait_for("the settings dialog", lambda: self.w.js(
            "const d = document.querySelector('.kv-settings-dialog');"
            " return d ? d.dataset.tab : null"))

    def tab(self, key):
        # The developer-mode tabs join the list once the dialog has read the switch.
        wait_for(f"the {key} entry", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, f".kv-settings-nav [data-tab={key}]"), timeout=30)[0].click()
        wait_for(f"the {key} tab", lambda: self.w.js(
            "return document.querySelector('.kv-settings-pane').dataset.tab") == key)

    def nav(self):
        return self.w.js("return [...document.querySelectorAll('.kv-settings-nav button')]"
                         ".map((b) => b.dataset.tab)")

    def library(self):
        root = self.make_library()
        self.open_with_history([root])
        self.lib = root
        return root

    def signed_in(self):
        """A program started against the test provider and the fake account back end, signed in
        through the account tab as teacher1; gives the fake back end."""
        peer = OidcPeer()
        self.addCleanup(peer.stop)
        maker = FakeMaker()
        self.addCleanup(maker.stop)
        self.opened = os.path.join(os.environ["HOME"], "opened.txt")
        install_browser_stub(self.opened)
        os.environ.update({"KOVRIN_TEST_LOGIN_BASE": peer.base,
                           "KOVRIN_TEST_LOGIN_CLIENT_ID": "testclient",
                           "KOVRIN_TEST_LOGIN_API_RESOURCE": "https://api.test",
                           "KOVRIN_TEST_LOGIN_SYNC_RESOURCE": "https://sync.test",
                           "KOVRIN_BACKEND_API_BASE": maker.url})
        self.restart("signed-in")
        self.library()
        self.open_settings()
        self.tab("account")
        wait_for("the login button", lambda: self.text(".kv-account-login") == "登录")
        self.q(".kv-account-login").click()
        opened = wait_for("the provider's page", lambda: os.path.exists(self.opened)
                          and read_text(self.opened).split(), timeout=30)
        callback = subprocess.run(
            [os.path.join(SOURCE, "app/login/testdata/drive_login.sh"), opened[0], "teacher1"],
            capture_output=True, text=True, check=True, timeout=60).stdout.split("\n")[0]
        handed = subprocess.run([PROGRAM, callback], capture_output=True, timeout=30)
        self.assertEqual(handed.returncode, 0, handed.stderr)
        wait_for("the signed-in account", lambda: self.text(".kv-account-email"), timeout=40)
        return maker

    def test_account_tab_opens_the_account_pages_in_the_browser(self):
        self.signed_in()
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-account-links button')]"
                                   ".map((b) => [b.dataset.action, b.textContent])"),
                         [["profile", "账户中心"], ["orders", "订单历史"], ["invoices", "发票申请"]])
        for action in ("profile", "orders", "invoices"):
            self.q(f".kv-account-links [data-action={action}]").click()
            wait_for(f"the {action} page opened", lambda: read_text(self.opened).split()[-1]
                     == f"https://www.kovrin.cn/account?section={action}", timeout=20)
        self.assertEqual(len(read_text(self.opened).split()), 4)

    def test_ai_tab_shows_the_administrators_call_logs_with_a_filter(self):
        maker = self.signed_in()
        self.tab("ai")
        wait_for("the logs' button", lambda: self.text(".kv-ai-admin-query") == "查询", timeout=30)
        self.q(".kv-ai-admin-query").click()

        def purposes():
            return self.w.js("return [...document.querySelectorAll('.kv-ai-admin-purpose')]"
                             ".map((p) => p.textContent)")
        wait_for("the logs", lambda: purposes() == ["classify", "solve"], timeout=20)
        asked = [r for r in maker.requests if r[1].startswith("/admin/ai-logs?")]
        self.assertEqual(len(asked), 1)
        self.assertTrue(asked[0][2].startswith("Bearer "), asked[0][2])
        self.q(".kv-ai-admin-filter").send_keys("QWEN")
        wait_for("the filtered logs", lambda: purposes() == ["solve"])
        self.assertEqual(self.text(".kv-ai-admin-rows li details pre"), "解这道题")
        self.assertEqual(self.text(".kv-ai-admin-query"), "刷新")

    def test_privacy_tab_lists_contributions_and_revokes_one_then_all(self):
        maker = self.signed_in()
        self.tab("privacy")
        rows = ".kv-contributions-list li"
        wait_for("the contributions", lambda: len(self.w.driver.find_elements(
            By.CSS_SELECTOR, rows)) == 3, timeout=30)
        self.assertEqual(self.text(f"{rows}[data-id=c-2] .kv-contribution-status"), "已公开")
        token = maker.requests[0][2]
        self.assertTrue(token.startswith("Bearer ") and len(token) > 20, token)
        self.q(f"{rows}[data-id=c-2] .kv-contribution-revoke").click()
        wait_for("c-2 withdrawn", lambda: self.text(f"{rows}[data-id=c-2] .kv-contribution-status")
                 == "撤回即将完成", timeout=20)
        self.assertEqual([r[3] for r in maker.requests if r[1] == "/contributions/revoke"],
                         [{"contribution_id": "c-2"}])
        self.assertFalse(self.w.driver.find_elements(
            By.CSS_SELECTOR, f"{rows}[data-id=c-2] .kv-contribution-revoke"))

        # Revoke all asks first; cancelling sends nothing.
        self.q(".kv-contributions-revoke-all").click()
        self.assertEqual(self.text(".kv-contributions-confirm h3"), "撤回全部贡献？")
        self.w.js("document.querySelector('.kv-contributions-confirm button').click()")
        wait_for("the confirmation closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-contributions-confirm"))
        self.assertEqual(len([r for r in maker.requests if r[1] == "/contributions/revoke"]), 1)
        self.q(".kv-contributions-revoke-all").click()
        self.q(".kv-contributions-confirm-all").click()
        self.toast_text("已全部撤回")
        wait_for("all withdrawn", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-contribution-revoke"), timeout=20)
        self.assertEqual([r[3] for r in maker.requests if r[1] == "/contributions/revoke"],
                         [{"contribution_id": "c-2"}, {"revoke_all": True}])
        self.assertEqual([c["revoked_at"] is not None for c in maker.contributions],
                         [True, True, True])
        self.assertFalse(self.w.driver.find_elements(By.CSS_SELECTOR,
                                                     ".kv-contributions-revoke-all"))

    def test_notifications_tab_binds_wechat_by_qr_code_and_keeps_the_categories(self):
        maker = self.signed_in()
        self.tab("notifications")
        wait_for("the bind button", lambda: self.text(".kv-wechat-bind") == "绑定微信",
                 timeout=30)
        self.q(".kv-wechat-bind").click()
        shown = wait_for("the QR code", lambda: self.w.js(
            "const i = document.querySelector('.kv-wechat-qr-image'); return i ? i.src : null"),
            timeout=20)
        self.assertEqual(shown, "https://mp.weixin.qq.com/cgi-bin/showqrcode?ticket=t1")
        wait_for("the binding made", lambda: self.w.js(
            "return document.querySelector('.kv-wechat').dataset.phase") == "bound", timeout=30)
        self.assertEqual(self.text(".kv-wechat-bound-name"), "已绑定：teacher1@example.test")
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'input[name=kv-wechat-category]')].map((c) => c.checked)"),
                         [True, False])

        def choose(category):
            # The boxes are disabled while a save runs, which goes on after the service has
            # stored the choice (the subscription status is read again): a click then is lost.
            box = f"input[name=kv-wechat-category][value={category}]"
            wait_for(f"the {category} box enabled", lambda: self.q(box).is_enabled())
            self.q(box).click()

        choose("release_announcement")
        wait_for("the categories stored", lambda: maker.categories
                 == ["sync_event", "release_announcement"], timeout=20)
        # A refusal shows the service's message cut to 120 characters; the choice stays.
        maker.refuse_preferences = "拒" * 150
        choose("sync_event")
        self.toast_text("保存通知偏好失败：" + "拒" * 120)
        self.assertFalse(any("拒" * 121 in t for t in self.w.js(
            "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")))
        self.assertEqual(maker.categories, ["sync_event", "release_announcement"])
        self.assertTrue(self.q("input[name=kv-wechat-category][value=sync_event]").is_selected())

        # The toasts sit over the tab's lower part: the user closes them first.
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        wait_for("no toasts", lambda: not self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toast"))
        # The tab is busy until the refused save has ended, and the unbind button with it; a
        # click on it then does nothing.
        wait_for("the unbind button enabled", lambda: self.q(".kv-wechat-unbind").is_enabled())
        self.q(".kv-wechat-unbind").click()
        wait_for("the confirmation to take a click",
                 lambda: self.q(".kv-wechat-confirm-unbind").click() or True)
        wait_for("unbound", lambda: self.text(".kv-wechat-bind") == "绑定微信", timeout=20)
        self.assertFalse(maker.bound)
        self.assertIn(("DELETE", "/wechat/bind"), [(r[0], r[1]) for r in maker.requests])

    def test_account_tab_signs_in_at_the_provider_and_out(self):
        peer = OidcPeer()
        self.addCleanup(peer.stop)
        record = os.path.join(os.environ["HOME"], "opened.txt")
        install_browser_stub(record)
        os.environ.update({"KOVRIN_TEST_LOGIN_BASE": peer.base,
                           "KOVRIN_TEST_LOGIN_CLIENT_ID": "testclient",
                           "KOVRIN_TEST_LOGIN_API_RESOURCE": "https://api.test",
                           "KOVRIN_TEST_LOGIN_SYNC_RESOURCE": "https://sync.test"})
        # The program reads the provider's address from its environment at its start.
        self.restart("provider")
        self.library()

        # Signed out, the dialog opens on the appearance; the account tab offers the login.
        self.assertEqual(self.open_settings(), "appearance")
        self.tab("account")
        wait_for("the login button", lambda: self.text(".kv-account-login") == "登录")
        self.assertIsNone(self.text(".kv-account-email"))
        self.q(".kv-account-login").click()
        opened = wait_for("the provider's page in the browser",
                          lambda: os.path.exists(record) and read_text(record).split(), timeout=30)
        self.assertTrue(opened[0].startswith(peer.base + "/oidc/auth?client_id=testclient&"),
                        opened)
        callback = subprocess.run(
            [os.path.join(SOURCE, "app/login/testdata/drive_login.sh"), opened[0], "teacher1"],
            capture_output=True, text=True, check=True, timeout=60).stdout.split("\n")[0]
        self.assertTrue(callback.startswith("kovrin://callback"), callback)
        # The system browser hands the link to the program, which passes it to its window.
        handed = subprocess.run([PROGRAM, callback], capture_output=True, timeout=30)
        self.assertEqual(handed.returncode, 0, handed.stderr)

        email = wait_for("the signed-in account", lambda: self.text(".kv-account-email"),
                         timeout=40)
        self.assertEqual(email, "teacher1@example.test")
        self.assertTrue(self.w.js("return document.querySelector("
                                  "'.kv-settings-account .kv-account-avatar') !== null"))
        self.assertEqual(self.text(".kv-settings-account").count("teacher1@example.test"), 2)
        self.assertNotEqual(secret("refresh"), "")
        self.shot("signed-in")

        # Logout: the signed-out view again and no refresh token in the keyring.
        self.q(".kv-account-logout").click()
        wait_for("the signed-out view", lambda: self.text(".kv-account-login") == "登录",
                 timeout=30)
        self.assertIsNone(self.text(".kv-account-email"))
        self.assertEqual(secret("refresh"), "")
        # The next opening, signed out, is on the appearance again.
        self.q(".kv-settings-close").click()
        self.assertEqual(self.open_settings(), "appearance")

    def test_developer_tab_serves_mcp_with_the_copied_token(self):
        self.library()
        self.open_settings()
        self.assertNotIn("developer", self.nav())
        self.assertNotIn("plugins", self.nav())
        self.tab("advanced")
        self.q(".kv-dev-mode").click()
        wait_for("the developer tabs", lambda: "developer" in self.nav() and "plugins" in self.nav())
        self.assertEqual(self.nav(), [
            "account", "appearance", "card", "sidebar", "layout", "ctxmenu", "shortcuts", "media",
            "ai", "notifications", "ocr", "developer", "plugins", "privacy", "advanced", "about"])
        self.tab("developer")

        # The first switch-on asks first; then HTTP shows the address and the token.
        wait_for("the MCP switch", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-mcp-enabled"))[0].click()
        wait_for("the consent dialog", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-mcp-consent-confirm"))[0].click()
        wait_for("the transport choice", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, "input[name=kv-mcp-transport][value=http]"))[0].click()
        addr = wait_for("the address", lambda: self.text(".kv-mcp-addr"), timeout=30)
        token = self.text(".kv-mcp-token")
        self.assertRegex(addr, r"^127\.0\.0\.1:\d+$")
        self.assertRegex(token, r"^[0-9a-f]{32,}$")
        with open(config_file("mcp-settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["http_token"], token)

        # Copied through the web clipboard, the token lets the SDK client in.
        self.q(".kv-mcp-copy").click()
        self.toast_text("令牌已复制")
        copied = read_clipboard()
        self.assertEqual(copied, token)
        listed = mcp_tools(addr, copied)
        self.assertIn("search", listed.get("tools", []), listed)
        self.assertTrue(listed["searched"], listed)
        # The privacy tab lists that call among the library's interface calls.
        self.tab("privacy")

        def logged():
            # The log is written after the reply: each look asks the back end again.
            self.q(".kv-interface-log-view").click()
            return self.w.js("return [...document.querySelectorAll('.kv-interface-log li')]"
                             ".map((e) => [e.dataset.source, e.querySelector("
                             "'.kv-interface-log-tool').textContent])")
        rows = wait_for("the MCP call in the interface log", lambda: (lambda rows: rows if any(
            tool == "search" for _, tool in rows) else None)(logged()), timeout=20)
        self.assertIn(["mcp_http", "search"], rows)
        self.tab("developer")
        self.assertEqual(wait_for("the address", lambda: self.text(".kv-mcp-addr")), addr)
        self.assertEqual(self.text(".kv-mcp-token"), token)

        # Regenerate asks first, saying that connected clients are cut off; cancelling keeps the
        # token, which still lets the client in.
        self.q(".kv-mcp-regenerate").click()
        asked = wait_for("the regenerate question", lambda: self.text(".kv-mcp-regenerate-confirm"))
        self.assertIn("重新生成令牌？", asked)
        self.assertIn("旧令牌将立即失效", asked)
        self.assertIn("马上断开", asked)
        self.q(".kv-mcp-regenerate-confirm button:not(.kv-mcp-regenerate-confirm-button)").click()
        wait_for("the question closed", lambda: self.text(".kv-mcp-regenerate-confirm") is None)
        self.assertEqual(self.text(".kv-mcp-token"), token)
        with open(config_file("mcp-settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["http_token"], token)
        self.assertIn("search", mcp_tools(addr, token).get("tools", []))

        # Confirmed: a new token is shown, the old one is refused, the new one works.
        self.q(".kv-mcp-regenerate").click()
        wait_for("the regenerate question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-mcp-regenerate-confirm-button"))[0].click()
        fresh = wait_for("the new token", lambda: (lambda t: t if t and t != token else None)(
            self.text(".kv-mcp-token")), timeout=30)
        new_addr = wait_for("the address", lambda: self.text(".kv-mcp-addr"))
        self.assertIn("error", mcp_tools(new_addr, token))
        self.assertIn("search", mcp_tools(new_addr, fresh).get("tools", []))

        # 0.0.0.0 is refused without the word, and the dialog unlocks only on the exact word.
        refused = self.call("mcp_set_http_bind", {"libPath": self.w.js(
            "return JSON.parse(localStorage.getItem('kv-libpath-history'))[0]"),
            "bind": "0.0.0.0", "confirmWord": "iraog"})
        self.assertFalse(refused["ok"])
        self.assertEqual(refused["value"]["detail"], "公网/局域网暴露需输入确认词「我理解风险」")
        self.q("input[name=kv-mcp-bind][value='0.0.0.0']").click()
        dialog = wait_for("the bind dialog", lambda: self.text(".kv-bind-confirm"))
        self.assertIn("请输入“我理解风险”以确认", dialog)
        self.assertIn("不加密", dialog)
        phrase = self.q(".kv-bind-phrase")
        button = self.q(".kv-bind-confirm-button")
        # Part of the word, and the word with a space after it, leave the button disabled.
        for typed in ("我理解", "风险 "):
            phrase.send_keys(typed)
            self.assertFalse(button.is_enabled(), phrase.get_attribute("value"))
        phrase.send_keys(Keys.BACKSPACE)
        self.assertEqual(phrase.get_attribute("value"), "我理解风险")
        wait_for("the confirm button enabled", lambda: button.is_enabled())
        with open(config_file("mcp-settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["http_bind"], "127.0.0.1")
        button.click()
        wait_for("the public bind stored", lambda: json.loads(read_text(
            config_file("mcp-settings.json")))["http_bind"] == "0.0.0.0", timeout=30)
        wait_for("the public bind checked", lambda: self.w.js(
            "return document.querySelector('input[name=kv-mcp-bind]:checked')?.value")
            == "0.0.0.0")

    def developer_tab(self):
        self.open_settings()
        self.tab("advanced")
        self.q(".kv-dev-mode").click()
        wait_for("the developer tab", lambda: "developer" in self.nav())
        self.tab("developer")

    def switch_rest_on_first_time(self):
        """Opens the REST part and switches it on for the first time; gives the address."""
        self.developer_tab()
        self.q(".kv-dev-sections [data-section=rest]").click()
        # The first switch-on asks first; then the server runs and shows where.
        wait_for("the REST switch", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-enabled"))[0].click()
        wait_for("the consent dialog", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-consent-confirm"))[0].click()
        return wait_for("the address", lambda: self.text(".kv-rest-addr"), timeout=30)

    def test_developer_tab_creates_a_rest_read_token_that_lists_libraries(self):
        root = self.library()
        addr = self.switch_rest_on_first_time()
        self.assertRegex(addr, r"^127\.0\.0\.1:\d+$")

        def curl(token):
            out = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", "-H",
                                  f"Authorization: Bearer {token}",
                                  f"http://{addr}/api/v1/libraries"],
                                 capture_output=True, text=True, timeout=30)
            body, _, code = out.stdout.rpartition("\n")
            return int(code), body

        # A read token, shown once in its box and copied through the web clipboard.
        self.q(".kv-rest-token-name").send_keys("教务系统")
        Select(self.q(".kv-rest-token-scope")).select_by_value("read")
        self.q(".kv-rest-create").click()
        token = wait_for("the new token", lambda: self.text(".kv-rest-created-token"), timeout=30)
        self.assertIn("请立即复制，关闭后无法再次查看：", self.text(".kv-rest-created"))
        self.q(".kv-rest-copy").click()
        self.toast_text("令牌已复制")
        copied = read_clipboard()
        self.assertEqual(copied, token)
        self.q(".kv-rest-created-close").click()
        wait_for("the token box closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-created"))
        self.assertNotIn(token, self.w.js("return document.body.innerText"))
        rows = self.w.js("return [...document.querySelectorAll('.kv-rest-tokens tbody tr')]"
                         ".map((r) => [...r.cells].map((c) => c.textContent))")
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0][:2], ["教务系统", "只读：可搜索、读取、检查题目和组卷"])

        # curl with the copied token lists the library; another token is refused.
        code, body = curl(copied)
        self.assertEqual(code, 200, body)
        self.assertIn(os.path.basename(root.rstrip("/")), body)
        self.assertEqual(curl("0" * len(copied))[0], 401)

        # The call is counted and the token's last use shown, once the part is shown again.
        self.q(".kv-dev-sections [data-section=cli]").click()
        self.q(".kv-dev-sections [data-section=rest]").click()
        wait_for("the call counted", lambda: int(self.w.js(
            "const e = document.querySelector('.kv-rest-calls');"
            " return e && e.dataset.count || '0'")) >= 1, timeout=20)
        self.assertNotEqual(self.text(".kv-rest-tokens tbody tr td:nth-child(4)"), "从未使用")

        # The public bind waits for the exact word.
        self.q("input[name=kv-rest-bind][value='0.0.0.0']").click()
        dialog = wait_for("the bind dialog", lambda: self.text(".kv-rest-bind-confirm"))
        self.assertIn("请输入“我理解风险”以确认", dialog)
        self.assertIn("不加密", dialog)
        phrase = self.q(".kv-rest-bind-phrase")
        button = self.q(".kv-rest-bind-confirm-button")
        phrase.send_keys("iraog")
        self.assertFalse(button.is_enabled())
        phrase.clear()
        phrase.send_keys("我理解风险")
        wait_for("the confirm button enabled", lambda: button.is_enabled())
        button.click()
        wait_for("the public bind stored", lambda: json.loads(read_text(
            config_file("rest-api-settings.json")))["bind"] == "0.0.0.0", timeout=30)

        # Revoking asks first, naming the token and saying its callers are refused at once;
        # cancelling keeps it working.
        wait_for("the revoke button", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-revoke"))[0].click()
        asked = wait_for("the revoke question", lambda: self.text(".kv-rest-revoke-confirm"))
        self.assertIn("吊销令牌“教务系统”？", asked)
        self.assertIn("令牌将立即失效", asked)
        self.q(".kv-rest-revoke-confirm button:not(.kv-rest-revoke-confirm-button)").click()
        wait_for("the question closed", lambda: self.text(".kv-rest-revoke-confirm") is None)
        self.assertEqual(self.w.js("return document.querySelector('.kv-rest-tokens tbody tr')"
                                   ".dataset.revoked"), "false")
        self.assertEqual(curl(copied)[0], 200)

        # Confirmed, the token no longer lists anything.
        self.q(".kv-rest-revoke").click()
        wait_for("the revoke question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-revoke-confirm-button"))[0].click()
        wait_for("the token revoked", lambda: self.w.js(
            "const r = document.querySelector('.kv-rest-tokens tbody tr');"
            " return r && r.dataset.revoked === 'true'"), timeout=20)
        self.assertEqual(curl(copied)[0], 401)

    def test_a_rest_api_left_on_shows_off_after_a_restart_and_starts_when_switched_on(self):
        root = self.library()
        self.switch_rest_on_first_time()

        # The stored switch is on, but a new process serves nothing until the API is started.
        self.restart("again")
        self.open_with_history([root])
        self.open_settings()
        if self.call("dev_mode_get")["value"]["enabled"] is not True:
            self.tab("advanced")
            self.q(".kv-dev-mode").click()
        self.tab("developer")
        self.q(".kv-dev-sections [data-section=rest]").click()
        wait_for("the REST part read", lambda: self.text(".kv-rest .kv-hint"), timeout=20)
        self.assertTrue(json.loads(read_text(config_file("rest-api-settings.json")))["enabled"])
        self.assertEqual(self.call("http_api_status")["value"], None)
        self.assertFalse(self.q(".kv-rest-enabled").is_selected())
        self.assertIsNone(self.text(".kv-rest-addr"))

        # Switched on again: no second consent, and the server listens.
        self.q(".kv-rest-enabled").click()
        addr = wait_for("the address", lambda: self.text(".kv-rest-addr"), timeout=30)
        self.assertFalse(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-rest-consent-confirm"))
        self.assertTrue(self.q(".kv-rest-enabled").is_selected())
        code = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               f"http://{addr}/api/v1/libraries"], capture_output=True,
                              text=True, timeout=30).stdout
        self.assertEqual(code, "401")

    def test_media_tab_shares_the_library_media_and_checks_it(self):
        root = self.library()
        # One picture no question refers to: the check finds it unreferenced.
        media = os.path.join(root, "shared", "media")
        os.makedirs(media, exist_ok=True)
        with open(os.path.join(media, "unused.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        self.open_settings()
        self.tab("media")
        toggle = wait_for("the LAN switch", lambda: (lambda b: b if b and b[0].is_enabled()
                                                      else None)(self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-media-lan-toggle")))[0]
        self.assertEqual(toggle.text, "开始局域网共享")
        toggle.click()
        addr = wait_for("the media server's address", lambda: self.text(".kv-media-addr"),
                        timeout=30)
        token = self.text(".kv-media-token")
        self.assertEqual(self.call("media_server_status")["value"], {"addr": addr, "token": token})
        host, port = addr.rsplit(":", 1)
        self.assertTrue(window_test.port_open(int(port)) or host != "127.0.0.1")
        self.q(".kv-media-lan-toggle").click()
        wait_for("the sharing stopped", lambda: self.text(".kv-media-addr") is None, timeout=30)
        self.assertIsNone(self.call("media_server_status")["value"])

        self.q(".kv-media-scan").click()
        wait_for("the report", lambda: self.text(".kv-media-integrity [data-kind=orphan]"
                                                 " .kv-media-count"), timeout=30)
        report = self.call("scan_media_integrity", {"library": root})["value"]
        shown = self.w.js("return Object.fromEntries([...document.querySelectorAll("
                          "'.kv-media-integrity [data-kind]')].map((d) => [d.dataset.kind,"
                          " Number(d.querySelector('.kv-media-count').textContent)]))")
        self.assertEqual(shown, {k: report[k] for k in ("broken", "invalid", "orphan")})

    def test_preferences_reach_the_workspace_and_survive_a_restart(self):
        root = self.library()
        wait_for("the trash entry", lambda: self.text(".kv-sidebar [data-entry=trash]"))
        self.assertIsNotNone(self.text(".kv-bottombar .kv-bottom-mcp"))
        self.open_settings()
        self.tab("sidebar")
        self.assertFalse(self.q("input[name=kv-sidebar-entry][value=all]").is_enabled())
        self.q("input[name=kv-sidebar-entry][value=trash]").click()
        self.tab("layout")
        self.q("input[name=kv-bottom-module][value=statusBadges]").click()
        self.tab("card")
        self.q("input[name=kv-card-preset][value=reading]").click()

        def shown():
            return self.w.js(
                "const s = getComputedStyle(document.documentElement);"
                " return {trash: document.querySelector('.kv-sidebar [data-entry=trash]') !== null,"
                " inbox: document.querySelector('.kv-sidebar [data-entry=inbox]') !== null,"
                " mcp: document.querySelector('.kv-bottombar .kv-bottom-mcp') !== null,"
                " stats: document.querySelector('.kv-bottombar .kv-bottom-stats') !== null,"
                " size: s.getPropertyValue('--kv-card-font-size').trim(),"
                " font: s.getPropertyValue('--kv-card-font').trim()}")
        want = {"trash": False, "inbox": True, "mcp": False, "stats": True, "size": "14pt",
                "font": '"楷体"'}
        self.q(".kv-settings-close").click()
        wait_for("the workspace as chosen", lambda: shown() == want)
        self.restart("again")
        self.open_with_history([root])
        wait_for("the sidebar", lambda: self.text(".kv-sidebar [data-entry=inbox]"))
        self.assertEqual(shown(), want)

    def test_card_tab_chooses_the_fields_and_stem_lines_the_cards_show(self):
        root = self.make_library(questions={})
        write_item(root, "q-card", kvq("q-card", {"type": "单选题", "difficulty": "60",
                                                  "source": "2024 北京卷", "tags": "[函数, 易错]"},
                                       "函数 $f(x)=x^2$ 在哪个区间单调递增？" + "请说明理由。" * 40
                                       + "\n\\begin{choices}\n"
                                       "\\item 负半轴\n\\item* 正半轴\n\\end{choices}"))
        self.open_with_history([root])
        wait_for("the question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-stem[data-qid=q-card]"), timeout=40)
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent === '卡片视图').click()")

        def facts():
            return self.w.js("return [...document.querySelectorAll('.kv-view-card "
                             ".kv-card[data-qid=q-card] .kv-card-fact')].map((f) =>"
                             " [f.dataset.field, f.textContent])")
        wait_for("the card's fields", lambda: facts(), timeout=20)
        self.assertEqual(facts(), [["choices", "A. 负半轴  B. 正半轴"], ["answer", "B"],
                                   ["difficulty", "60"], ["source", "2024 北京卷"],
                                   ["tags", "函数、易错"]])
        self.assertIsNone(self.w.js("return document.querySelector('.kv-card[data-qid=q-card]"
                                    " .kv-card-stem').dataset.lines ?? null"))
        stem_height = ("return document.querySelector('.kv-card[data-qid=q-card] .kv-card-stem')"
                       ".getBoundingClientRect().height")
        whole = self.w.js(stem_height)

        self.open_settings()
        self.tab("card")
        self.q("input[name=kv-card-field][value=showDifficulty]").click()
        self.q("input[name=kv-card-field][value=answerInline]").click()
        Select(self.q("select[name=kv-card-stem-lines]")).select_by_value("2")
        self.q(".kv-settings-close").click()
        wait_for("the cards drawn anew", lambda: facts() == [
            ["answer", " B"], ["choices", "A. 负半轴  B. 正半轴"], ["source", "2024 北京卷"],
            ["tags", "函数、易错"]] and self.w.js(
                "return document.querySelector('.kv-card[data-qid=q-card] .kv-card-stem')"
                ".dataset.lines") == "2", timeout=20)
        self.assertTrue(self.w.js("return document.querySelector('.kv-card[data-qid=q-card]"
                                  " .kv-card-stem .kv-card-answer-inline') !== null"))
        # Two lines of a stem that took many more before.
        line = self.w.js("const c = document.querySelector('.kv-card[data-qid=q-card] .kv-content');"
                         " return parseFloat(getComputedStyle(c).lineHeight)")
        # (Two lines and the text block's margins: less than three lines.)
        self.assertGreater(whole, 6 * line)
        self.assertLess(self.w.js(stem_height), 3 * line)
        stored = json.loads(self.w.js("return localStorage.getItem('kv-card-display')"))
        self.assertEqual((stored["showDifficulty"], stored["answerInline"], stored["stemLines"]),
                         (False, True, 2))

    def hello_plugin(self):
        """The hello plug-in folder with its C back end built for wasm32-wasi, and a panel page
        that besides using its channel also tries the window's command relay directly."""
        src = os.path.join(os.environ["HOME"], "hello-src")
        shutil.copytree(os.path.join(SOURCE, "app/plugin_commands/testdata/hello"), src)
        subprocess.run(["clang-14", "--target=wasm32-wasi", "-O2", "-mexec-model=reactor",
                        os.path.join(SOURCE, "app/plugin/testdata/upper_plugin.c"), "-o",
                        os.path.join(src, "backend.wasm")], check=True, timeout=120)
        with open(os.path.join(src, "ui", "panel.js"), "a", encoding="utf-8") as f:
            f.write(DIRECT_CALL)
        return src

    def kv_rows(self):
        found = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "**", "hello", "**",
                                       "kv.sqlite"), recursive=True)
        if not found:
            return None
        out = subprocess.run(["sqlite3", found[0], "select key, value from kv order by key"],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.split()

    def test_plugin_tab_installs_confirms_and_opens_the_panel(self):
        os.makedirs(os.path.dirname(config_file("dev-mode.json")), exist_ok=True)
        with open(config_file("dev-mode.json"), "w") as f:
            f.write('{"enabled": true}')
        self.restart("developer")
        src = self.hello_plugin()
        self.library()
        self.open_settings()
        self.tab("plugins")

        # From a folder: the permissions are shown for confirmation before anything is installed.
        picked = self.pick_folder(src)
        confirm = wait_for("the confirmation", lambda: self.text(".kv-plugin-confirm"), timeout=30)
        self.assertIn("你好 此插件请求以下权限", confirm)
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-plugin-confirm-permissions li')].map((l) =>"
                                   " l.dataset.permission)"), ["kv.readwrite", "question.read"])
        self.assertEqual(self.text(".kv-plugin-source"), f"安装来源：{picked}")
        self.assertEqual(self.call("plugin_list", {"libPath": self.lib})["value"], [])
        self.q(".kv-plugin-approve").click()
        wait_for("the plug-in listed enabled", lambda: self.w.js(
            "const e = document.querySelector('.kv-plugins-installed [data-plugin=hello]');"
            " return e ? e.dataset.enabled : null") == "true", timeout=30)
        listed = self.call("plugin_list", {"libPath": self.lib})["value"]
        self.assertEqual([(p["id"], p["enabled"], p["authorizedPermissions"]) for p in listed],
                         [("hello", True, ["kv.readwrite", "question.read"])])

        # The panel round-trips kv.get and kv.set through the bridge; its direct try of the
        # window's command relay gets no answer and changes nothing.
        self.q(".kv-plugin-open-panel").click()
        frame = wait_for("the panel frame", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, "iframe.kv-plugin-panel"), timeout=20)[0]
        self.assertEqual(frame.get_attribute("sandbox"), "allow-scripts")
        # The panel opens below its entry, under the entry's buttons and as wide as the entry,
        # not as a small frame beside the buttons.
        place = self.w.js(PANEL_PLACE, "hello")
        self.shot("plugin-panel-open")
        self.assertGreaterEqual(place["frame"]["top"], place["buttons"]["bottom"], place)
        self.assertLessEqual(abs(place["frame"]["left"] - place["entry"]["left"]), 2, place)
        self.assertGreaterEqual(place["frame"]["width"], 0.95 * place["entry"]["width"], place)
        self.assertGreaterEqual(place["frame"]["height"], 200, place)
        wait_for("the stored count", lambda: self.kv_rows() == ["opened|1"], timeout=30)
        self.w.driver.switch_to.frame(frame)
        self.assertEqual(wait_for("the panel's count", lambda: (lambda c: c if c != "…" else None)(
            self.w.js("return document.getElementById('count').textContent")), timeout=20), "1")
        direct = wait_for("the direct try's outcome", lambda: self.w.js(
            "return document.body.dataset.direct || null"), timeout=20)
        self.w.driver.switch_to.default_content()
        self.assertEqual(direct, "no answer")
        self.assertEqual(self.kv_rows(), ["opened|1"])

        # Closing and opening again is a new session: the count goes on from the store.
        self.q(".kv-plugin-open-panel").click()
        wait_for("the panel closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, "iframe.kv-plugin-panel"))
        self.q(".kv-plugin-open-panel").click()
        wait_for("the second count", lambda: self.kv_rows() == ["opened|2"], timeout=30)

        # Disabling closes the panel and takes its button away.
        self.q(".kv-plugins-installed [data-plugin=hello] .kv-plugin-enabled").click()
        wait_for("the panel gone", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, "iframe.kv-plugin-panel, .kv-plugin-open-panel"), timeout=30)
        self.assertFalse(self.call("plugin_list", {"libPath": self.lib})["value"][0]["enabled"])

    def with_builtin_plugins(self, plugins):
        """A copy of the program in a folder of this test's own, beside it the built-in plug-in
        folders `plugins` (id: source folder) as the program ships them; gives the copy. The
        programs are hard links where the file system allows (the front execs the whole program
        beside itself), the resources a link to the build's."""
        folder = os.path.join(os.environ["HOME"], "program")
        os.makedirs(os.path.join(folder, "builtin-plugins"))
        for program in (PROGRAM, os.environ["KOVRIN_WHOLE_PROGRAM"]):
            target = os.path.join(folder, os.path.basename(program))
            try:
                os.link(os.path.realpath(program), target)
            except OSError:  # another file system than the build's: a copy does as well
                shutil.copy2(os.path.realpath(program), target)
        resources = os.path.join(os.path.dirname(PROGRAM), "resources")
        if os.path.exists(resources):
            os.symlink(os.path.realpath(resources), os.path.join(folder, "resources"))
        for plugin_id, src in plugins.items():
            shutil.copytree(src, os.path.join(folder, "builtin-plugins", plugin_id))
        return os.path.join(folder, os.path.basename(PROGRAM))

    def builtin_entry(self):
        return self.w.js(
            "const e = document.querySelector('.kv-plugins-builtin [data-plugin=hello]');"
            " if (!e) return null; const b = e.querySelector('.kv-plugin-builtin-install');"
            " const line = e.querySelector('strong').textContent + [...e.childNodes]"
            ".filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('');"
            " return [e.dataset.action, line.trim(), b.textContent, b.disabled]")

    def installed_versions(self):
        return [(p["id"], p["version"])
                for p in self.call("plugin_list", {"libPath": self.lib})["value"]]

    def registered_sources(self):
        found = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], "**", "plugins",
                                       "registry.json"), recursive=True)
        if not found:
            return None
        with open(found[0], encoding="utf-8") as f:
            entries = json.load(f)["entries"]
        return [(json.loads(e["manifest_json"])["version"], e["source"]) for e in entries]

    def test_builtin_list_marks_installed_versions_and_installs_a_builtin_plugin(self):
        os.makedirs(os.path.dirname(config_file("dev-mode.json")), exist_ok=True)
        with open(config_file("dev-mode.json"), "w") as f:
            f.write('{"enabled": true}')
        older = self.hello_plugin()
        # The shipped one is 1.10.0, the folder's 1.9.0: newer only when compared as numbers.
        shipped = os.path.join(os.environ["HOME"], "hello-shipped")
        shutil.copytree(older, shipped)
        for folder, version in ((older, "1.9.0"), (shipped, "1.10.0")):
            path = os.path.join(folder, "manifest.json")
            with open(path, encoding="utf-8") as f:
                manifest = json.load(f)
            manifest["version"] = version
            with open(path, "w", encoding="utf-8") as f:
                json.dump(manifest, f, ensure_ascii=False)
        program = self.with_builtin_plugins({"hello": shipped})
        self.close()
        self.w = window_test.Window(f"{self.name}-shipped", program=program)
        self.library()

        # An older version installed from a folder: the shipped entry offers the update.
        made = self.call("plugin_install_from_dir", {
            "sourceDir": older, "authorizedPermissions": ["kv.readwrite", "question.read"]})
        self.assertTrue(made["ok"], made)
        self.open_settings()
        self.tab("plugins")
        self.assertEqual(wait_for("the built-in entry", self.builtin_entry, timeout=30),
                         ["update", "你好 1.10.0 · 测试组", "更新", False])
        self.assertEqual(self.installed_versions(), [("hello", "1.9.0")])

        # Once it is removed, the entry offers the installation.
        self.q(".kv-plugins-installed [data-plugin=hello] .kv-plugin-uninstall").click()
        wait_for("the removal's confirmation",
                 lambda: self.q(".kv-plugin-uninstall-yes")).click()
        wait_for("the entry offering the installation",
                 lambda: self.builtin_entry() == ["install", "你好 1.10.0 · 测试组", "安装", False], timeout=30)
        self.assertEqual(self.installed_versions(), [])

        # Installing it asks for the permissions first; after the consent the shipped version is
        # installed as a built-in one and its entry is marked installed.
        self.q(".kv-plugins-builtin [data-plugin=hello] .kv-plugin-builtin-install").click()
        confirm = wait_for("the confirmation", lambda: self.text(".kv-plugin-confirm"), timeout=30)
        self.assertIn("你好 此插件请求以下权限", confirm)
        self.assertEqual(self.text(".kv-plugin-source"), "安装来源：内置插件")
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-plugin-confirm-permissions li')].map((l) =>"
                                   " l.dataset.permission)"), ["kv.readwrite", "question.read"])
        self.assertEqual(self.installed_versions(), [])
        self.q(".kv-plugin-approve").click()
        wait_for("the entry marked installed",
                 lambda: self.builtin_entry() == ["installed", "你好 1.10.0 · 测试组", "已安装", True], timeout=30)
        wait_for("the plug-in listed enabled", lambda: self.w.js(
            "const e = document.querySelector('.kv-plugins-installed [data-plugin=hello]');"
            " return e ? e.dataset.enabled : null") == "true", timeout=30)
        listed = self.call("plugin_list", {"libPath": self.lib})["value"]
        self.assertEqual([(p["id"], p["version"], p["enabled"], p["authorizedPermissions"])
                          for p in listed],
                         [("hello", "1.10.0", True, ["kv.readwrite", "question.read"])])
        self.assertEqual(self.registered_sources(), [("1.10.0", "builtin")])

    def pick_folder(self, path):
        """Clicks the folder install and answers the folder dialog with `path` by keyboard."""
        self.q(".kv-plugin-from-folder").click()
        answer_dialog("从文件夹安装", path)
        return path

    def restore_from_recently_deleted(self, preview, path):
        """Finds the deleted question in 最近删除 by its preview and restores it to `path`."""
        self.q(".kv-recently-deleted-trigger").click()
        entry = wait_for("the deleted question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-recently-deleted li"), timeout=20)[0]
        self.assertIn(preview, entry.find_element(By.CSS_SELECTOR, ".kv-deleted-preview").text)
        entry.find_element(By.CSS_SELECTOR, ".kv-deleted-restore").click()
        wait_for("the file back", lambda: os.path.exists(path), timeout=20)

    def test_conflicts_merge_per_change_and_a_deleted_question_comes_back(self):
        root = self.make_library(questions={})
        body = "已知函数 $f(x)=x^2$。\n求 $f(1)$。\n求 $f(2)$。\n求 $f(3)$。"
        mine = kvq("q-merge", {"type": "解答题"}, body)
        theirs = kvq("q-merge", {"type": "解答题"},
                     body.replace("求 $f(1)$。", "求 $f(-1)$。").replace("求 $f(3)$。", "求 $f(4)$。"))
        path = write_item(root, "q-merge", mine)
        folder = os.path.dirname(path)
        write_item(root, "q-gone", kvq("q-gone", {"type": "解答题"}, "被另一台电脑删除的题目。"))
        with open(os.path.join(folder, "source (冲突副本).kvq"), "w", encoding="utf-8") as f:
            f.write(theirs)
        with open(os.path.join(folder, "assets", "p.png"), "wb") as f:
            f.write(b"mine-bytes")
        with open(os.path.join(folder, "assets", "p (冲突副本).png"), "wb") as f:
            f.write(b"their-bytes")
        self.open_with_history([root])
        wait_for("the questions", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 2, timeout=40)

        # Two conflicts to resolve: the button says so and opens the text one first.
        badge = wait_for("the conflict button", lambda: self.text(".kv-sync-conflicts .kv-sync-badge"),
                         timeout=20)
        self.assertEqual(badge, "2")
        self.q(".kv-sync-conflicts").click()
        wait_for("the line diff", lambda: len(self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-merge-change")) == 2, timeout=20)
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-merge-change')].map("
                                   "(c) => [c.querySelector('.kv-merge-mine').textContent,"
                                   " c.querySelector('.kv-merge-theirs').textContent])"),
                         [["求 $f(1)$。\n", "求 $f(-1)$。\n"], ["求 $f(3)$。\n", "求 $f(4)$。\n"]])
        # Theirs for the first change, mine for the second.
        self.q(".kv-merge-all-theirs").click()
        self.q(".kv-merge-change[data-change='1'] input[value=mine]").click()
        expected = mine.replace("求 $f(1)$。", "求 $f(-1)$。")
        self.q(".kv-merge-done").click()
        wait_for("the merged file", lambda: sha256_of(path) == hashlib.sha256(
            expected.encode()).hexdigest(), timeout=30)
        # It says so, and names the file of the library that now holds the merge.
        self.toast_text(f"已完成合并，合并结果已写入 {os.path.relpath(path, root)}")
        self.assertFalse(os.path.exists(os.path.join(folder, "source (冲突副本).kvq")))

        # The asset conflict is next; keeping theirs leaves the other device's bytes.
        wait_for("one conflict left", lambda: self.text(".kv-sync-conflicts .kv-sync-badge") == "1",
                 timeout=20)
        self.q(".kv-sync-conflicts").click()
        wait_for("the asset conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-asset-keep-theirs"))[0].click()
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=20)
        with open(os.path.join(folder, "assets", "p.png"), "rb") as f:
            self.assertEqual(f.read(), b"their-bytes")

        # A question deleted elsewhere is listed with its preview and comes back on restore.
        gone = os.path.join(root, "items", "q-gone.q", "source.kvq")
        text = read(gone)
        os.remove(gone)
        self.restore_from_recently_deleted("被另一台电脑删除的题目。", gone)
        self.assertIn("被另一台电脑删除的题目。", read(gone))
        self.assertIn("%% id: q-gone", read(gone))
        wait_for("the list empty", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-recently-deleted li"), timeout=20)
        self.assertTrue(text)

    def test_a_cloud_conflict_refuses_the_merge_with_markers_and_takes_the_cloud_version(self):
        root = self.make_library(questions={})
        self.lib = root
        body = "已知函数 $f(x)=x^2$。\n求 $f(1)$。\n求 $f(2)$。"
        mine = kvq("q-cloud", {"type": "解答题"}, body)
        theirs = kvq("q-cloud", {"type": "解答题"}, body.replace("求 $f(2)$。", "求 $f(5)$。"))
        merged = mine.replace("求 $f(2)$。\n", "<<<<<<< ours\n求 $f(2)$。\n||||||| original\n求 $f(3)$。\n"
                              "=======\n求 $f(5)$。\n>>>>>>> theirs\n")
        path = write_item(root, "q-cloud", mine)
        self.open_with_history([root])
        wait_for("the question", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 1, timeout=40)
        # The conflict a pull leaves, written where and as the back end writes it: the ledger
        # row of the pulled question and its folder of mine, theirs and the merged copy. The
        # first listing makes the ledger of this device.
        listed = self.call("cloud_sync_list_conflicts")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(listed["value"], [])
        ledgers = glob.glob(os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "sync", "*", "sync.db"))
        self.assertEqual(len(ledgers), 1, ledgers)
        cloud_uuid = "5f0c6a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c"
        db = sqlite3.connect(ledgers[0])
        with db:
            db.execute("INSERT INTO sync_state (cloud_uuid, local_qid, rel_path, base_hash,"
                       " base_rev, synced_at) VALUES (?, 'q-cloud', ?, 'base', 1, 0)",
                       (cloud_uuid, os.path.relpath(path, root)))
        db.close()
        folder = os.path.join(root, ".index", "sync-conflicts", cloud_uuid)
        os.makedirs(folder)
        for name, text in (("mine.kvq", mine), ("theirs.kvq", theirs),
                           ("00000001767000000000-source (云端冲突副本).kvq", merged)):
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)

        # The button counts it at its next look and opens it: titled by the question's stem,
        # both versions as a teacher reads them (no META line), the merge to finish.
        wait_for("the conflict button", lambda: self.text(".kv-sync-conflicts .kv-sync-badge")
                 == "1", timeout=20)
        self.q(".kv-sync-conflicts").click()
        wait_for("the cloud conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict"), timeout=20)
        # The stem typeset, cut where a reader can stop: before the formula the 30 characters end in.
        title = self.w.js(SHOWN, ".kv-cloud-conflict h3")
        self.assertEqual(title, {"text": "云端冲突：已知函数 。 求 。 求…",
                                 "formulas": ["f(x)=x^2", "f(1)"]})
        versions = self.w.js("return [...document.querySelectorAll('.kv-cloud-question')]"
                             ".map((q) => q.textContent)")
        self.assertEqual(len(versions), 2, versions)
        self.assertIn("f(2)", versions[0])
        self.assertIn("f(5)", versions[1])
        for shown in versions:
            self.assertNotIn("%%", shown)
            self.assertNotIn("q-cloud", shown)
        # The merge's markers carry the teacher's words, not git's.
        self.assertEqual(self.w.js("return document.querySelector('.kv-cloud-merged').value"),
                         merged.replace("<<<<<<< ours", "<<<<<<< 本地版本")
                         .replace("||||||| original", "||||||| 共同原稿")
                         .replace(">>>>>>> theirs", ">>>>>>> 云端版本"))
        # The merge still holds the markers: refused, nothing written, the dialog stays.
        self.q(".kv-cloud-take-merged").click()
        self.toast_text("合并结果中仍有冲突标记，请处理后再保存")
        self.assertEqual(read(path), mine)
        self.assertTrue(os.path.isdir(folder))
        self.assertTrue(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-cloud-conflict"))

        # Taking the cloud's version writes it and the conflict is gone.
        self.q(".kv-cloud-take-theirs").click()
        wait_for("the cloud version written", lambda: sha256_of(path) == hashlib.sha256(
            theirs.encode()).hexdigest(), timeout=30)
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=20)
        self.assertFalse(os.path.exists(folder))

    def test_a_merge_finished_in_the_cloud_conflict_dialog_is_written_exactly(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root = self.make_library(questions={})
        original = kvq("q-1", {"type": "解答题"}, "已知函数 $f(x)=x^2$。\n求 $f(3)$ 的值。")
        path = write_item(root, "q-1", original)
        self.open_with_history([root])
        wait_for("the question", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 1, timeout=40)
        with open(os.path.join(root, ".kovrinlib"), encoding="utf-8") as f:
            library_id = json.load(f)["uuid"]
        self.open_info()
        wait_for("the register button", lambda: self.text(".kv-cloud-register") == "注册到云端",
                 timeout=20)
        self.q(".kv-cloud-register").click()
        wait_for("the library registered", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').dataset.registered") == "true",
                 timeout=30)
        self.close_info()
        self.sync_now("上传 1 项，下载 0 项，跳过 0 项")

        # Both devices change the same line; the next sync cannot merge them and leaves a
        # conflict for the teacher.
        self.leave_cloud_conflict(cloud, library_id, path,
                                  original.replace("求 $f(3)$ 的值。", "求 $f(4)$ 的值。"),
                                  original.replace("求 $f(3)$ 的值。", "求 $f(5)$ 的值。"))
        self.q(".kv-sync-conflicts").click()
        wait_for("the cloud conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict .kv-cloud-region"), timeout=20)
        merged = "return document.querySelector('.kv-cloud-merged').value"
        self.assertIn("<<<<<<< 本地版本\n", self.w.js(merged))
        self.assertIn(">>>>>>> 云端版本\n", self.w.js(merged))

        # One side taken for the conflict region, then the teacher's own words typed into it.
        self.q(".kv-cloud-region-theirs").click()
        wait_for("the region settled", lambda: "<<<<<<<" not in self.w.js(merged), timeout=10)
        self.assertFalse(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-cloud-region"))
        taken = self.w.js(merged)
        at = self.w.js("const t = document.querySelector('.kv-cloud-merged');"
                       " const i = t.value.indexOf(' 的值。'); t.focus(); t.setSelectionRange(i, i);"
                       " return i")
        self.assertGreater(at, 0, taken)
        ActionChains(self.w.driver).send_keys("，再求 $f(6)$").perform()
        final = taken[:at] + "，再求 $f(6)$" + taken[at:]
        wait_for("the edit in the merge", lambda: self.w.js(merged) == final, timeout=10)
        self.q(".kv-cloud-take-merged").click()

        # The file holds exactly that text, the conflict is gone, and the next sync sends it.
        wait_for("the merge written", lambda: read_text(path) == final, timeout=30)
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=20)
        self.assertFalse(os.path.exists(os.path.join(root, ".index", "sync-conflicts")) and
                         os.listdir(os.path.join(root, ".index", "sync-conflicts")))
        self.sync_now("项")
        self.assertEqual(read_text(path), final)
        self.assertEqual(cloud.questions(library_id)["q-1"], final)

    def test_a_cloud_conflict_whose_cloud_copy_was_removed_takes_the_cloud_text_again(self):
        cloud = self.signed_in_at_the_fake_cloud()
        body = "已知函数 $f(x)=x^2$。\n求 $f(3)$ 的值。"
        original = kvq("q-1", {"type": "解答题"}, body)
        root, library_id = self.registered_library(cloud, {"q-1": body})
        path = os.path.join(root, "items", "q-1.q", "source.kvq")
        self.sync_now("上传 1 项，下载 0 项，跳过 0 项")

        # Both devices change the same line; the sync leaves a conflict, and then a clean-up
        # takes the cloud's copy out of the conflict's folder.
        mine = original.replace("求 $f(3)$ 的值。", "求 $f(4)$ 的值。")
        theirs = original.replace("求 $f(3)$ 的值。", "求 $f(5)$ 的值。")
        self.leave_cloud_conflict(cloud, library_id, path, mine, theirs)
        folders = glob.glob(os.path.join(root, ".index", "sync-conflicts", "*"))
        self.assertEqual(len(folders), 1, folders)
        os.remove(os.path.join(folders[0], "theirs.kvq"))
        listed = self.call("cloud_sync_list_conflicts")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([c["theirs"] for c in listed["value"]], [None])

        # The dialog opens from the listing the window holds: one read before the copy went is
        # closed again and the listing read anew, until the dialog shows the listing without it.
        dialog = ".kv-cloud-conflict"

        def opened_without_the_cloud_copy():
            if not self.w.driver.find_elements(By.CSS_SELECTOR, dialog):
                self.w.js("window.dispatchEvent(new Event('focus'))")
                self.q(".kv-sync-conflicts").click()
            elif self.w.driver.find_elements(By.CSS_SELECTOR, f"{dialog} .kv-cloud-theirs"):
                self.q(f"{dialog} .kv-modal-actions button:last-child").click()
            return self.text(f"{dialog} .kv-cloud-no-theirs")
        self.assertEqual(wait_for("the dialog without the cloud's copy",
                                  opened_without_the_cloud_copy, timeout=30),
                         "云端版本的副本已不在本机，选用云端版本时将从云端重新取回。")
        self.assertIn("f(4)", self.text(f"{dialog} .kv-cloud-mine"))
        take = self.q(f"{dialog} .kv-cloud-take-theirs")
        self.assertTrue(take.is_enabled())
        self.shot("cloud-copy-gone")

        # The service fails the fetch: its words are shown, nothing is written and the conflict
        # stays listed and open.
        cloud.control("knobs", {"failCalls": {"changes": list(range(1, 10000))}})
        take.click()
        self.toast_text("从云端取回失败")
        wait_for("the dialog usable again", lambda: take.is_enabled(), timeout=20)
        self.assertEqual(read_text(path), mine)
        self.assertTrue(self.w.driver.find_elements(By.CSS_SELECTOR, dialog))
        listed = self.call("cloud_sync_list_conflicts")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(len(listed["value"]), 1, listed)
        self.shot("cloud-fetch-failed")

        # With the service answering, the same choice writes the other device's text and the
        # conflict is settled.
        cloud.control("knobs", {"failCalls": {}})
        take.click()
        wait_for("the cloud's text written", lambda: read_text(path) == theirs, timeout=30)
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=20)
        self.assertFalse(os.path.exists(folders[0]))
        listed = self.call("cloud_sync_list_conflicts")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(listed["value"], [])

    def test_a_sync_whose_pull_fails_starts_no_push(self):
        cloud = self.signed_in_at_the_fake_cloud()
        self.registered_library(cloud)
        # The toolbar offers no sync of its own while nothing waits to be resolved.
        self.assertFalse(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toolbar .kv-sync, "
                                                     ".kv-toolbar .kv-sync-conflicts"))
        self.assertFalse(self.w.js("return [...document.querySelectorAll('.kv-toolbar *')]"
                                   ".filter((e) => e.title === '同步不可用').length"))
        # The service goes away between the registration and the sync.
        cloud.stop()
        self.w.js(RECORD_CALLS)
        self.sync_now("下载失败")

        def cmds():
            return [c["cmd"] for c in self.w.js("return window.kvCalls")]
        # The status is read again after the failed pull; by then a push would have been asked.
        wait_for("the status read after the pull", lambda: "cloud_sync_status" in cmds()[
            cmds().index("cloud_sync_pull"):] if "cloud_sync_pull" in cmds() else False,
                 timeout=30)
        self.assertEqual(cmds().count("cloud_sync_pull"), 1, cmds())
        self.assertNotIn("cloud_sync_push", cmds())

    def registered_library(self, cloud, questions=None):
        """A library of `questions` (qid -> stem; two by default) opened and registered in the
        window with the fake cloud; gives its root and its id."""
        root = self.make_library(questions={})
        questions = questions or {"q-1": "第 1 题。", "q-2": "第 2 题。"}
        for qid, body in questions.items():
            write_item(root, qid, kvq(qid, {"type": "解答题"}, body))
        self.open_with_history([root])
        wait_for("the questions", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length")
                 == len(questions), timeout=40)
        with open(os.path.join(root, ".kovrinlib"), encoding="utf-8") as f:
            library_id = json.load(f)["uuid"]
        self.open_info()
        wait_for("the register button", lambda: self.text(".kv-cloud-register") == "注册到云端",
                 timeout=20)
        self.q(".kv-cloud-register").click()
        wait_for("the library registered", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').dataset.registered") == "true",
                 timeout=30)
        self.close_info()
        return root, library_id

    def test_a_finished_sync_raises_the_import_notice_unless_that_scene_is_off(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root, _ = self.registered_library(cloud)
        notices = NoticeWatch()
        self.addCleanup(notices.stop)
        self.sync_now("上传 2 项，下载 0 项，跳过 0 项")
        wait_for("the sync's notice", lambda: notices.titled("云同步") == 1, timeout=20)
        self.assertTrue(any("上传 2 项，下载 0 项，跳过 0 项" in l for l in notices.lines))

        # With the import scene switched off a sync says nothing; switched on again, the next
        # one does. That one has a question of its own to send, so its notice is told apart:
        # had the silent sync sent one, it would be counted before this one arrives.
        def scene(on):
            self.open_settings()
            self.tab("notifications")
            box = self.q("input[name=kv-notification-scene][value=import]")
            if box.is_selected() != on:
                box.click()
            wait_for("the scene stored", lambda: json.loads(self.w.js(
                "return localStorage.getItem('kovrin.notifications')") or "{}").get(
                    "scenes", {}).get("import") is on)
            self.q(".kv-settings-close").click()
        scene(False)
        self.sync_now("上传 0 项，")
        scene(True)
        write_item(root, "q-3", kvq("q-3", {"type": "解答题"}, "第 3 题。"))
        self.sync_now("上传 1 项，")
        wait_for("the third sync's notice",
                 lambda: any("上传 1 项，" in l for l in list(notices.lines)), timeout=20)
        self.assertEqual(notices.titled("云同步"), 2, notices.lines)

    def test_the_cloud_sync_section_names_the_unreadable_questions_with_their_reasons(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root, _ = self.registered_library(cloud)
        # A drive's conflict copy of a question folder, and a question cut short mid-write.
        copy = os.path.join(root, "items", "q-1 (conflicted copy).q")
        shutil.copytree(os.path.join(root, "items", "q-1.q"), copy)
        with open(os.path.join(root, "items", "q-2.q", "source.kvq"), "w",
                  encoding="utf-8") as f:
            f.write("%%KOVRIN-META v=0.1\n%% id: q-2\n")
        self.open_info()
        rows = wait_for("the unreadable questions", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-cloud-unreadable li')].map((l) =>"
            " [l.querySelector('.kv-cloud-unreadable-qid').textContent,"
            "  l.querySelector('.kv-cloud-unreadable-reason').textContent])"), timeout=20)
        self.assertEqual(sorted(rows), [
            ["q-1 (conflicted copy)", "网盘生成的冲突副本目录，不参与同步；请对照正本合并后删除该目录"],
            ["q-2", "文件不是完整的题目（缺闭合的 META 块、id 或闭合的 question 环境，可能是写入中断"
                    "留下的），不参与同步；请修复或删除后再同步"]])
        self.assertIn("有 2 个文件无法读取，未同步", self.text(".kv-cloud-unreadable"))
        self.close_info()

    def test_ai_tab_saves_the_lm_studio_token_detection_uses_it_and_clears_it(self):
        self.library()
        lm = FakeModelServer("lm-token-1", ["local-7b", "local-14b"])
        self.addCleanup(lm.stop)
        self.open_settings()
        self.tab("ai")
        section = ".kv-ai-local[data-kind=lmstudio]"
        field = wait_for("the LM Studio field", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, section + " .kv-ai-local-endpoint"), timeout=30)[0]
        field.send_keys(lm.url)
        field.send_keys(Keys.TAB)
        wait_for("the token asked for", lambda: self.text(section + " .kv-ai-local-status")
                 == "需要令牌", timeout=30)
        self.assertEqual(self.text(section + " .kv-ai-local-auth-hint"),
                         "LM Studio 开启了身份验证，请填写令牌")
        token = self.q(section + " .kv-ai-lmstudio-token-input")
        self.assertEqual((token.get_attribute("aria-label"), token.get_attribute("placeholder")),
                         ("LM Studio 令牌", "粘贴令牌"))

        # A wrong token is stored, sent, and refused in the tab's own words.
        token.send_keys("lm-wrong")
        self.q(section + " .kv-ai-lmstudio-token-save").click()
        wait_for("the token refused", lambda: self.text(section + " .kv-ai-local-auth-hint")
                 == "令牌被拒绝，请检查后重新填写", timeout=30)
        self.assertIn("Bearer lm-wrong", [a for _, a in lm.seen])

        # The right one: detection lists the server's models; the page keeps no token.
        token = self.q(section + " .kv-ai-lmstudio-token-input")
        token.send_keys("lm-token-1")
        self.q(section + " .kv-ai-lmstudio-token-save").click()
        wait_for("the server found", lambda: self.text(section + " .kv-ai-local-status")
                 == "已连接", timeout=30)
        self.assertEqual(self.w.js(f"return [...document.querySelectorAll('{section} "
                                   ".kv-ai-local-model')].map((m) => m.textContent)"),
                         ["local-7b", "local-14b"])
        self.assertIn("lm-token-1", ai_secret("lm_studio.pool.v1"))
        self.assertNotIn("lm-wrong", ai_secret("lm_studio.pool.v1"))
        self.assertEqual(self.text(section + " .kv-ai-lmstudio-token-status"), "已配置令牌")
        self.assertEqual(self.q(section + " .kv-ai-lmstudio-token-input").get_attribute(
            "placeholder"), "已保存令牌（输入以替换）")
        self.assertEqual(self.q(section + " .kv-ai-lmstudio-token-input").get_attribute("value"),
                         "")
        self.assertNotIn("lm-token-1", self.w.js("return document.body.innerHTML"))

        # Cleared: gone from the secret store, and the server asks for a token again.
        self.q(section + " .kv-ai-lmstudio-token-clear").click()
        wait_for("the token gone", lambda: ai_secret("lm_studio.pool.v1") == "", timeout=30)
        wait_for("the token asked for again", lambda: self.text(
            section + " .kv-ai-local-auth-hint") == "LM Studio 开启了身份验证，请填写令牌",
                 timeout=30)
        self.assertIsNone(self.text(section + " .kv-ai-lmstudio-token-status"))

    def lm_studio_set_at(self, url):
        """A library whose AI is on with LM Studio at `url`, as the teacher set it, opened with
        the settings dialog on the AI tab; gives the LM Studio section's selector."""
        root = self.make_library()
        for cmd, args in [
            ("ai_set_consent", {"libPath": root, "consented": True}),
            ("ai_update_settings", {"libPath": root, "defaultProvider": {"kind": "lm_studio"},
                                    "ollamaEndpoint": None, "lmstudioEndpoint": url,
                                    "selectedModel": "qwen-local-7b"}),
        ]:
            done = self.call(cmd, args)
            self.assertTrue(done["ok"], (cmd, done))
        self.open_with_history([root])
        self.lib = root
        self.open_settings()
        self.tab("ai")
        return ".kv-ai-local[data-kind=lmstudio]"

    def test_ai_tab_detects_lm_studio_at_the_address_the_teacher_set(self):
        lm = FakeModelServer(None, ["qwen-local-7b"])
        self.addCleanup(lm.stop)
        section = self.lm_studio_set_at(lm.url + "/v1")
        wait_for("LM Studio found", lambda: self.text(section + " .kv-ai-local-status")
                 == "已连接", timeout=30)
        self.assertIn(("/api/v0/models", ""), lm.seen)
        self.assertEqual(self.w.js(f"return [...document.querySelectorAll('{section} "
                                   ".kv-ai-local-model')].map((m) => m.textContent)"),
                         ["qwen-local-7b"])

    def test_ai_tab_names_the_address_it_probed_when_lm_studio_is_not_found_there(self):
        # A server that answers chat at the address set but no model listing, as the chat fake
        # of the import tests: the tab says which address it asked and what came back.
        chat = FakeChat(tempfile.mkdtemp(dir=os.environ["HOME"]), "A")
        self.addCleanup(chat.stop)
        section = self.lm_studio_set_at(chat.url + "/v1")
        wait_for("the status", lambda: self.text(section + " .kv-ai-local-status")
                 == f"在 {chat.url}/v1 未检测到 LM Studio", timeout=30)
        # What failed in Chinese; the HTTP library's own words behind 详情.
        self.assertEqual(self.text(section + " .kv-ai-local-reason"),
                         "该地址没有应答模型列表：它以 HTTP 501 作答，不是模型列表")
        self.assertEqual(self.w.js("return document.querySelector(arguments[0]).textContent",
                                   section + " .kv-ai-local-reason-details"), "http status: 501")
        self.w.js("document.querySelector(arguments[0]).scrollIntoView()", section)
        self.shot("lm-studio-not-found")

    def test_ai_tab_lists_the_providers_models_refreshes_them_and_names_a_bad_key(self):
        root = self.library()
        provider = FakeModelServer("sk-good", ["mimo-x-1", "mimo-v2.5"])
        self.addCleanup(provider.stop)
        self.open_settings()
        self.tab("ai")
        # MiMo, reached at the fake's address, becomes the default provider.
        address = wait_for("the MiMo address field", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-ai-keys [data-provider=milm] .kv-ai-milm-endpoint-input"),
                           timeout=30)[0]
        address.send_keys(provider.url + "/v1")
        address.send_keys(Keys.TAB)
        self.toast_text("接口地址已保存")
        self.assertEqual(self.call("ai_get_settings", {"libPath": root})["value"]["settings"][
            "milm_endpoint"], provider.url + "/v1")
        Select(self.q(".kv-ai-provider")).select_by_value("milm")
        wait_for("the provider stored", lambda: self.call("ai_get_settings", {"libPath": root})[
            "value"]["settings"]["default_provider"] == {"kind": "mi_lm"}, timeout=20)
        wait_for("the model choice of MiMo", lambda: self.w.js(
            "return document.querySelector('.kv-ai-model-choice').dataset.provider") == "milm")

        def options():
            return self.w.js("return [...document.querySelectorAll('.kv-ai-model-option')]"
                             ".map((b) => [b.dataset.model, b.textContent,"
                             " b.getAttribute('aria-pressed')])")
        # No key yet: the recommended models, nothing asked of the provider.
        self.assertEqual(wait_for("the model choice", options, timeout=30), [
            ["", "自动", "true"], ["mimo-v2.5-pro", "mimo-v2.5-pro 推荐", "false"],
            ["mimo-v2.5", "mimo-v2.5 推荐", "false"]])
        self.assertEqual(provider.seen, [])

        row = ".kv-ai-keys [data-provider=milm]"

        def store_key(key):
            field = self.q(row + " .kv-ai-key-input")
            field.send_keys(key)
            # The tab may still be laying itself out under load: the button is clicked once it
            # can take the click, given as long as the other steps here. Should it never take
            # one, the failure says where the button was and what stood at its centre.
            try:
                wait_for("the save button to take a click",
                         lambda: self.q(row + " .kv-ai-key-save").click() or True, timeout=30)
            except AssertionError as e:
                raise AssertionError(f"{e}; {self.w.js(WHERE_IT_IS, row + ' .kv-ai-key-save')}")
            wait_for("the key stored", lambda: self.q(row + " .kv-ai-key-input").get_attribute(
                "value") == "" and self.text(row + " .kv-ai-key-status") == "已保存密钥",
                     timeout=20)
        store_key("sk-bad")
        self.q(".kv-ai-model-refresh").click()
        wait_for("the key refused", lambda: self.text(".kv-ai-model-status")
                 == "密钥无效，无法获取模型列表", timeout=30)
        self.assertIn("Bearer sk-bad", [a for _, a in provider.seen])
        self.assertNotIn("mimo-x-1", [o[0] for o in options()])

        store_key("sk-good")
        self.q(".kv-ai-model-refresh").click()
        wait_for("the listed models", lambda: "mimo-x-1" in [o[0] for o in options()],
                 timeout=30)
        self.assertEqual(self.text(".kv-ai-model-status"), "刚刚更新")
        self.assertEqual(options(), [
            ["", "自动", "true"], ["mimo-v2.5-pro", "mimo-v2.5-pro 推荐", "false"],
            ["mimo-v2.5", "mimo-v2.5 推荐", "false"], ["mimo-x-1", "mimo-x-1", "false"]])
        listings = len([p for p, a in provider.seen if a == "Bearer sk-good"])
        # A second refresh asks the provider again rather than the day-long cache.
        self.q(".kv-ai-model-refresh").click()
        wait_for("asked again", lambda: len([p for p, a in provider.seen
                                              if a == "Bearer sk-good"]) > listings, timeout=30)
        self.q(".kv-ai-model-option[data-model='mimo-x-1']").click()
        wait_for("the model stored", lambda: self.call("ai_get_settings", {"libPath": root})[
            "value"]["settings"]["selected_model"] == "mimo-x-1", timeout=20)
        wait_for("the choice shown", lambda: [o[0] for o in options() if o[2] == "true"]
                 == ["mimo-x-1"], timeout=20)
        self.assertEqual(self.q(".kv-ai-model").get_attribute("value"), "mimo-x-1")

    def test_ocr_tab_stores_a_key_and_switches_the_active_provider(self):
        root = self.library()
        presets = self.call("ocr_list_presets")["value"]
        chosen = next(p for p in presets if p["needs_api_key"]
                      and p["provider"] != self.call("ocr_settings_get", {"libPath": root})[
                          "value"].get("active_provider"))
        self.open_settings()
        self.tab("ocr")
        row = f".kv-settings-ocr [data-provider='{chosen['ident']}']"
        wait_for("the presets", lambda: self.text(row + " .kv-ocr-status") == "未配置", timeout=20)
        self.assertFalse(self.q(row + " .kv-ocr-set-active").is_enabled())
        self.q(row + " .kv-ocr-key-input").send_keys("sk-window-test-1")
        self.q(row + " .kv-ocr-key-save").click()
        wait_for("the key stored", lambda: self.text(row + " .kv-ocr-status") == "已配置",
                 timeout=20)
        self.assertTrue(self.call("ocr_key_get_masked", {"provider": chosen["provider"]})["value"])
        # The key field is emptied: the key is not kept in the page.
        self.assertEqual(self.q(row + " .kv-ocr-key-input").get_attribute("value"), "")
        self.q(row + " .kv-ocr-set-active").click()
        wait_for("the active provider", lambda: self.w.js(
            "return document.querySelector(arguments[0]).dataset.active", row) == "true",
            timeout=20)
        self.assertEqual(self.call("ocr_settings_get", {"libPath": root})["value"][
            "active_provider"], chosen["provider"])

    def test_an_index_rebuild_refreshes_the_skipped_files_banner(self):
        root = self.make_library()
        folder = os.path.join(root, "questions", "no-id")
        os.makedirs(folder)
        source = os.path.join(folder, "source.kvq")
        with open(source, "w", encoding="utf-8") as f:
            f.write("%%KOVRIN-META v=0.1\n%% subject: 数学\n%%END-META\n"
                    "\\begin{question}\n没有 id 的题\n\\end{question}\n")
        self.open_with_history([root])
        wait_for("the banner", lambda: self.text(".kv-banner-skip .kv-skip-missing") == "1",
                 timeout=30)
        # The file gets its id; the rebuild's numbers replace the banner's.
        with open(source, "w", encoding="utf-8") as f:
            f.write(kvq("q-fixed", {"type": "解答题"}, "补上 id 的题"))
        self.open_settings()
        self.tab("advanced")
        self.q(".kv-rebuild").click()
        self.toast_text("索引已重建，共 4 道题目")
        wait_for("the banner gone", lambda: self.text(".kv-banner-skip") is None, timeout=30)

    def test_ai_tab_switches_ai_on_and_keeps_a_key_pool(self):
        root = self.library()
        self.open_settings()
        self.tab("ai")
        consent = wait_for("the AI switch", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-ai-consent"), timeout=20)[0]
        self.assertFalse(consent.is_selected())
        consent.click()
        wait_for("AI on", lambda: self.call("ai_get_settings", {"libPath": root})["value"][
            "settings"]["consented"] is True, timeout=20)
        Select(self.q(".kv-ai-provider")).select_by_value("deepseek")
        wait_for("the provider stored", lambda: self.call("ai_get_settings", {"libPath": root})[
            "value"]["settings"]["default_provider"] == {"kind": "deep_seek"}, timeout=20)
        row = ".kv-ai-keys [data-provider=deepseek]"
        self.assertEqual(self.text(row + " .kv-ai-key-status"), "未配置密钥")
        field = self.q(row + " .kv-ai-key-input")
        field.send_keys("sk-one")
        field.send_keys(Keys.ENTER)
        field.send_keys("sk-two")
        self.assertEqual(field.get_attribute("value"), "sk-one\nsk-two")
        self.q(row + " .kv-ai-key-save").click()
        wait_for("the pool stored", lambda: self.text(row + " .kv-ai-key-status")
                 == "已保存 2 个密钥", timeout=20)
        self.assertEqual(self.text(row + " .kv-ai-key-pool-hint"), "已配置 2 个密钥，轮流使用")
        view = self.call("ai_get_settings", {"libPath": root})["value"]
        self.assertEqual(view["key_counts"].get("deepseek"), 2)
        # The page keeps no key once saved.
        self.assertEqual(self.q(row + " .kv-ai-key-input").get_attribute("value"), "")
        self.assertNotIn("sk-one", self.w.js("return document.body.innerText"))
        self.q(row + " .kv-ai-key-clear").click()
        wait_for("the pool cleared", lambda: self.text(row + " .kv-ai-key-status") == "未配置密钥",
                 timeout=20)

    def test_ai_tab_detects_ollama_keeps_a_custom_provider_and_asks_for_the_logs(self):
        root = self.library()
        ollama = FakeOllama()
        self.addCleanup(ollama.stop)
        self.open_settings()
        self.tab("ai")
        section = ".kv-ai-local[data-kind=ollama]"
        wait_for("the first probe", lambda: self.w.js(
            f"return document.querySelector('{section}')?.dataset.available") == "false",
            timeout=30)
        # Nothing listens at the default address, which the status names.
        self.assertEqual(self.text(section + " .kv-ai-local-status"),
                         "在 http://127.0.0.1:11434 未检测到 Ollama")
        field = self.q(section + " .kv-ai-local-endpoint")
        field.send_keys(ollama.url)
        field.send_keys(Keys.TAB)
        wait_for("the fake Ollama found", lambda: self.text(section + " .kv-ai-local-status")
                 == "已连接", timeout=30)
        self.assertEqual(self.w.js(f"return [...document.querySelectorAll('{section} "
                                   ".kv-ai-local-model')].map((m) => m.textContent)"),
                         ["small:3b", "big:14b"])
        self.assertEqual(self.call("ai_get_settings", {"libPath": root})["value"]["settings"][
            "ollama_endpoint"], ollama.url)

        # A user-defined provider is stored in the library, listed, and deleted again.
        self.assertEqual(self.text(".kv-ai-custom-empty"), "暂无自定义服务")
        self.q(".kv-ai-custom-new-name").send_keys("校内模型")
        self.q(".kv-ai-custom-new-url").send_keys("ftp://127.0.0.1/v1")
        self.q(".kv-ai-custom-new-model").send_keys("qwen2")
        self.q(".kv-ai-custom-add").click()
        self.toast_text("保存失败：Custom provider baseURL 必须以 http:// 或 https:// 开头")
        self.assertEqual(self.call("ai_custom_list", {"libPath": root})["value"], [])
        url = self.q(".kv-ai-custom-new-url")
        url.clear()
        url.send_keys(ollama.url + "/v1")
        self.q(".kv-ai-custom-add").click()
        wait_for("the provider listed", lambda: self.text(".kv-ai-custom-name") == "校内模型",
                 timeout=20)
        stored = self.call("ai_custom_list", {"libPath": root})["value"]
        self.assertEqual([(c["name"], c["base_url"], c["model"]) for c in stored],
                         [("校内模型", ollama.url + "/v1", "qwen2")])
        self.q(".kv-ai-custom-delete").click()
        wait_for("the provider gone", lambda: self.text(".kv-ai-custom-empty") == "暂无自定义服务",
                 timeout=20)
        self.assertEqual(self.call("ai_custom_list", {"libPath": root})["value"], [])

        # Signed out, the administrator's logs are refused with the back end's message.
        self.q(".kv-ai-admin-query").click()
        self.toast_text("尚未登录")
        self.assertFalse(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-ai-admin-rows"))

    def signed_in_at_the_fake_cloud(self):
        """Signed in as the fake cloud's teacher: the session's refresh token is in the keyring,
        where a sign-in leaves it, and the token endpoint is the fake's own."""
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        cloud.control("seed-user", {"user": "t1", "refreshToken": "rt-window"})
        # The fake's object store answers on *.localhost names, which stay on loopback; the
        # program is pointed there beside the sync base, so no media upload leaves the machine.
        cloud.control("knobs", {"cosDomain": "localhost",
                                "cosHost": "{bucket}.cos.{region}.localhost"})
        subprocess.run(["secret-tool", "store", "--label=kovrin", "service", APP_ID,
                        "account", "refresh"], input="rt-window", text=True, check=True,
                       timeout=30)
        os.environ.update({"KOVRIN_TEST_LOGIN_BASE": cloud.base,
                           "KOVRIN_TEST_LOGIN_CLIENT_ID": "testclient",
                           "KOVRIN_TEST_LOGIN_API_RESOURCE": "https://api.test",
                           "KOVRIN_TEST_LOGIN_SYNC_RESOURCE": "https://sync.test",
                           "KOVRIN_SYNC_API_BASE": cloud.base,
                           "KOVRIN_SYNC_COS_ENDPOINT": "http://{bucket}.cos.{region}.localhost:"
                           + cloud.base.rsplit(":", 1)[1]})
        self.restart("cloud")
        return cloud

    def test_a_deletion_the_guard_holds_back_says_so_and_nothing_syncs(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root = self.make_library(questions={})
        files = {qid: write_item(root, qid, kvq(qid, {"type": "解答题"}, f"第 {n} 题。"))
                 for n, qid in enumerate(("q-1", "q-2", "q-3"), 1)}
        self.open_with_history([root])
        wait_for("the questions", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 3, timeout=40)
        with open(os.path.join(root, ".kovrinlib"), encoding="utf-8") as f:
            library_id = json.load(f)["uuid"]
        self.open_info()
        wait_for("the register button", lambda: self.text(".kv-cloud-register") == "注册到云端",
                 timeout=20)
        self.q(".kv-cloud-register").click()
        wait_for("the library registered", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').dataset.registered") == "true",
                 timeout=30)
        self.close_info()
        self.sync_now("上传 3 项，下载 0 项，跳过 0 项")

        # Two of three synced questions deleted in one week is more than the program's own
        # deletion guard lets through: it says so, in its own words, and the cloud keeps both.
        os.remove(files["q-1"])
        os.remove(files["q-2"])
        self.sync_now("上传 ")
        self.open_info()
        wait_for("the pending deletions", lambda: self.text(".kv-cloud-confirm-deletions")
                 == "确认同步删除", timeout=20)
        self.q(".kv-cloud-confirm-deletions").click()
        listed = wait_for("the deletion confirmation", lambda: self.w.js(
            "const d = document.querySelector('.kv-cloud-delete-confirm');"
            " return d ? [...d.querySelectorAll('li')].map((l) => l.textContent) : null"))
        self.assertEqual(listed, ["q-1", "q-2"])
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        self.q(".kv-cloud-delete-go").click()
        self.toast_text("删除保护拦下了 2 项删除：7 天内删除的题目不能超过已同步题目的 5%，"
                        "本次未删除任何题目")
        toasts = self.w.js(
            "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")
        self.assertFalse(any("服务器" in t for t in toasts), toasts)
        self.assertEqual(set(cloud.questions(library_id)), {"q-1", "q-2", "q-3"})
        self.assertFalse([r for r in cloud.control("requests")
                          if r["target"].endswith("/delete")])
        # Still pending: the deletions can be confirmed again once the week has passed.
        wait_for("the deletions still pending", lambda: self.text(".kv-cloud-confirm-deletions")
                 == "确认同步删除", timeout=20)
        self.close_info()

    def test_a_library_registered_in_the_window_syncs_both_ways_with_the_cloud(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root = self.make_library(questions={})
        files = {qid: write_item(root, qid, kvq(qid, {"type": "解答题"}, body)) for qid, body in (
            ("q-1", "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。"), ("q-2", "解方程 $2x+1=5$。"),
            ("q-3", "被另一台电脑删除的题目。"))}
        self.open_with_history([root])
        wait_for("the questions", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 3, timeout=40)
        with open(os.path.join(root, ".kovrinlib"), encoding="utf-8") as f:
            library_id = json.load(f)["uuid"]

        # Registered from the library information: the cloud holds the library, not yet synced.
        self.open_info()
        wait_for("the register button", lambda: self.text(".kv-cloud-register") == "注册到云端",
                 timeout=20)
        self.q(".kv-cloud-register").click()
        wait_for("the library registered", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').dataset.registered") == "true",
                 timeout=30)
        held = cloud.control("state")["libraries"]
        self.assertEqual(list(held), [library_id])
        self.assertEqual((held[library_id]["owner"], held[library_id]["name"]), ("t1", "高一数学"))
        self.assertEqual(self.text(".kv-cloud-last"), "尚未同步过")
        self.close_info()

        # The toolbar's button sends the library's questions, byte for byte.
        self.sync_now("上传 3 项，下载 0 项，跳过 0 项")
        self.assertEqual(cloud.questions(library_id),
                         {qid: read_text(path) for qid, path in files.items()})
        self.open_info()
        wait_for("the last sync", lambda: (self.text(".kv-cloud-last") or "").startswith(
            "上次同步："), timeout=20)
        self.close_info()

        # The other device changes a question; the next press brings its text into the file.
        changed = read_text(files["q-1"]).replace("求 $f(3)$ 的值", "求 $f(4)$ 的值")
        self.assertNotEqual(changed, read_text(files["q-1"]))
        cloud.control("edit", {"libraryId": library_id, "localQid": "q-1",
                               "sourceTex": changed})
        # (The fake's feed hands back this device's own pushes too, so the download count is
        # not the point; the file is.)
        self.sync_now("上传 0 项，下载 ")
        self.assertEqual(read_text(files["q-1"]), changed)
        self.assertEqual(cloud.questions(library_id)["q-1"], changed)

        # A question the other device deleted leaves this library at the next press and is
        # listed among the recently deleted with its preview; restoring brings its text back.
        gone = read_text(files["q-3"])
        cloud.control("edit", {"libraryId": library_id, "localQid": "q-3", "delete": True})
        self.sync_now("上传 0 项，")
        self.assertFalse(os.path.exists(files["q-3"]))
        self.assertEqual(read_text(files["q-2"]), cloud.questions(library_id)["q-2"])
        self.restore_from_recently_deleted("被另一台电脑删除的题目。", files["q-3"])
        # Rebuilt from the index's copy of the question, which does not keep the file's last
        # line break.
        self.assertEqual(read_text(files["q-3"]).rstrip("\n"), gone.rstrip("\n"))
        wait_for("the list empty", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-recently-deleted li"), timeout=20)

        # A question deleted here is held back from the cloud until the deletion is confirmed
        # in the library information.
        os.remove(files["q-2"])
        self.sync_now("上传 ")
        self.assertIn("q-2", cloud.questions(library_id))
        self.open_info()
        wait_for("the pending deletion", lambda: self.text(".kv-cloud-confirm-deletions")
                 == "确认同步删除", timeout=20)
        self.q(".kv-cloud-confirm-deletions").click()
        listed = wait_for("the deletion confirmation", lambda: self.w.js(
            "const d = document.querySelector('.kv-cloud-delete-confirm');"
            " return d ? [...d.querySelectorAll('li')].map((l) => l.textContent) : null"))
        self.assertEqual(listed, ["q-2"])
        self.q(".kv-cloud-delete-go").click()
        wait_for("the deletion sent", lambda: "q-2" not in cloud.questions(library_id),
                 timeout=30)
        wait_for("nothing pending", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-pending"), timeout=20)
        self.close_info()

    def question_with_a_picture(self, cloud):
        """A registered library whose one question shows a picture of its own `assets` folder;
        gives its root, its id and the picture's bytes."""
        root, library_id = self.registered_library(cloud, {
            "q-1": "如图，求三角形的面积。\n\\includegraphics[width=4cm]{assets/三角形.png}"})
        path = os.path.join(root, "items", "q-1.q", "assets", "三角形.png")
        picture(40, 30, "red")(path)
        with open(path, "rb") as f:
            return root, library_id, f.read()

    def test_a_question_with_a_picture_syncs_the_picture_to_the_fake_cloud(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root, library_id, data = self.question_with_a_picture(cloud)
        self.sync_now("上传 1 项，")
        self.toast_text("1 个媒体文件已全部上传")
        # The picture reached the fake's store under the library, named by its content.
        stored = cloud.control("objects")
        digest = hashlib.sha256(data).hexdigest()
        self.assertEqual([(o["key"], o["sha256"], o["contentType"]) for o in stored],
                         [(f"media/{library_id}/{digest[:12]}.png", digest, "image/png")])
        puts = [r for r in cloud.control("requests") if r["method"] == "PUT"]
        self.assertEqual(len(puts), 1, puts)
        self.assertTrue(puts[0]["headers"]["host"].endswith(".localhost:"
                                                            + cloud.base.rsplit(":", 1)[1]),
                        puts[0]["headers"])
        toasts = self.w.js(
            "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")
        self.assertFalse([t for t in toasts if "未上传" in t], toasts)

    def test_a_picture_the_cloud_did_not_take_is_named_with_its_reason(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root, library_id, _ = self.question_with_a_picture(cloud)
        # Credentials that have already run out: the push stops before it uploads the picture.
        cloud.control("knobs", {"stsExpiredTime": 1})
        self.sync_now("上传 1 项，")
        self.toast_text("媒体文件 三角形.png 未上传完成：COS STS 凭证已过期，请重新同步")
        self.assertEqual(cloud.control("objects"), [])
        toasts = self.w.js(
            "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")
        self.assertFalse([t for t in toasts if "部分媒体" in t or "E-EXT" in t], toasts)

    def test_a_same_line_edit_leaves_the_other_devices_text_in_the_cloud_until_settled(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root = self.make_library(questions={})
        body = "已知函数 $f(x)=x^2$。\n求 $f(3)$ 的值。"
        path = write_item(root, "q-1", kvq("q-1", {"type": "解答题"}, body))
        self.open_with_history([root])
        wait_for("the question", lambda: self.w.js(
            "return document.querySelectorAll('.kv-results .kv-stem').length") == 1, timeout=40)
        with open(os.path.join(root, ".kovrinlib"), encoding="utf-8") as f:
            library_id = json.load(f)["uuid"]
        self.open_info()
        wait_for("the register button", lambda: self.text(".kv-cloud-register") == "注册到云端",
                 timeout=20)
        self.q(".kv-cloud-register").click()
        wait_for("the library registered", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').dataset.registered") == "true",
                 timeout=30)
        self.close_info()
        self.sync_now("上传 1 项，")
        synced = read_text(path)

        # The same stem line, changed on the other device and here.
        theirs = synced.replace("求 $f(3)$ 的值。", "求 $f(4)$ 的值。")
        mine = synced.replace("求 $f(3)$ 的值。", "求 $f(5)$ 的值。")
        self.assertNotEqual(theirs, synced)
        self.assertNotEqual(mine, synced)
        cloud.control("edit", {"libraryId": library_id, "localQid": "q-1", "sourceTex": theirs})
        with open(path, "w", encoding="utf-8") as f:
            f.write(mine)

        # The sync round ends in a conflict: the file keeps this device's text and the cloud
        # the other device's, also after the next round.
        self.sync_now("上传 0 项，")
        wait_for("the conflict button", lambda: self.text(".kv-sync-conflicts .kv-sync-badge"),
                 timeout=20)
        self.assertEqual(read_text(path), mine)
        self.assertEqual(cloud.questions(library_id)["q-1"], theirs)
        self.sync_now("上传 0 项，")
        self.assertEqual(cloud.questions(library_id)["q-1"], theirs)

        # Settled here by keeping this device's text: only now does it go up.
        self.q(".kv-sync-conflicts").click()
        wait_for("the cloud conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict .kv-cloud-keep-mine"), timeout=20)[0].click()
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=20)
        self.assertEqual(read_text(path), mine)
        self.assertEqual(cloud.questions(library_id)["q-1"], theirs)
        self.sync_now("上传 1 项，")
        self.assertEqual(cloud.questions(library_id)["q-1"], mine)

    def open_info(self):
        self.q(".kv-switcher-trigger").click()
        wait_for("the switcher menu", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-edit-info"))[0].click()
        wait_for("the cloud sync section", lambda: self.w.js(
            "const s = document.querySelector('.kv-cloud-sync');"
            " return s !== null && s.dataset.registered !== ''"), timeout=20)

    def close_info(self):
        self.w.js("document.querySelector('.kv-meta-dialog .kv-modal-actions button').click()")
        wait_for("the information closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-meta-dialog"))

    def sync_now(self, summary):
        """Presses "立即同步" in the library information and waits for its summary and its end."""
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        wait_for("no toasts", lambda: not self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toast"))
        self.open_info()
        wait_for("the sync button enabled", lambda: (lambda b: b if b and b[0].is_enabled()
                 else None)(self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-cloud-sync-now")),
                 timeout=20)[0].click()
        # The sync ends with one toast: its summary, or what failed.
        toasts = wait_for("the sync's toast", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)"),
                          timeout=60)
        self.assertTrue(any(summary in t for t in toasts), toasts)
        wait_for("the sync over", lambda: self.w.js(
            "return document.querySelector('.kv-cloud-sync').getAttribute('aria-busy')")
                 == "false")
        self.close_info()

    def leave_cloud_conflict(self, cloud, library_id, path, mine, theirs):
        """This device writes `mine` to the file `path` of q-1 and the other device `theirs` to
        the fake cloud; waits until the sync that cannot merge them leaves a conflict on the
        conflict button."""
        with open(path, "w", encoding="utf-8") as f:
            f.write(mine)
        cloud.control("edit", {"libraryId": library_id, "localQid": "q-1", "sourceTex": theirs})
        self.sync_now("项")
        wait_for("the conflict button", lambda: self.text(".kv-sync-conflicts .kv-sync-badge"),
                 timeout=20)

    def toast_text(self, text):
        return wait_for(f"the toast {text}", lambda: any(
            text in t for t in self.w.js(
                "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")),
            timeout=20)

    def test_appearance_choices_survive_a_restart(self):
        root = self.library()
        self.assertEqual(self.open_settings(), "appearance")
        self.q("input[name=kv-theme][value=dark]").click()
        wait_for("the engine read", lambda: self.w.js(
            "const e = document.querySelector('input[name=kv-engine]:checked');"
            " return e ? e.value : null") == "typst")
        self.q("input[name=kv-engine][value=xelatex]").click()
        wait_for("the engine stored", lambda: os.path.exists(config_file("render-settings.json"))
                 and json.loads(read_text(config_file("render-settings.json")))["engine"]
                 == "xelatex", timeout=20)
        self.q("input[name=kv-language][value=en]").click()
        wait_for("the English texts", lambda: self.text(".kv-settings-nav [data-tab=appearance]")
                 not in (None, "外观"))
        self.assertEqual(self.w.js("return document.documentElement.lang"), "en")

        self.restart("again")
        self.open_with_history([root])
        self.open_settings()
        checked = self.w.js(
            "return ['kv-theme', 'kv-language', 'kv-engine'].map((n) => {"
            " const e = document.querySelector(`input[name=${n}]:checked`);"
            " return e ? e.value : null; })")
        self.assertEqual(checked[:2], ["dark", "en"])
        wait_for("the engine read back", lambda: self.w.js(
            "const e = document.querySelector('input[name=kv-engine]:checked');"
            " return e ? e.value : null") == "xelatex")
        self.assertEqual(self.w.js("return document.documentElement.lang"), "en")
        with open(config_file("render-settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"engine": "xelatex"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
