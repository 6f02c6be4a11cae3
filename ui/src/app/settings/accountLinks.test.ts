import { describe, expect, it, vi } from "vitest";
import { FakeBackend } from "../../ipc/testing/fakeInvoke";
import { ACCOUNT_LINKS, openAccountPage } from "./accountLinks";

describe("openAccountPage", () => {
  it("the three links ask for the profile, orders and invoices sections", async () => {
    const back = new FakeBackend({ open_account_url: () => null });
    const toast = vi.fn();
    for (const l of ACCOUNT_LINKS) await openAccountPage(back.invoke, l.action, toast, (k) => k);
    expect(back.calls).toEqual([
      ["open_account_url", { action: "profile" }],
      ["open_account_url", { action: "orders" }],
      ["open_account_url", { action: "invoices" }],
    ]);
    expect(toast).not.toHaveBeenCalled();
  });

  it("a failure shows the open-link message with the back end's text", async () => {
    const back = new FakeBackend({
      open_account_url: () => {
        throw { kind: "command", code: "E-CMD-ACCOUNT-URL", messageKey: "errors.cmd.accountUrl", detail: "打开账户页面失败：no browser", context: null };
      },
    });
    const toast = vi.fn();
    await openAccountPage(back.invoke, "orders", toast, (k, v) => `${k}|${String(v?.error)}`);
    expect(toast).toHaveBeenCalledWith({ level: "error", text: "library:account.openLinkFail|打开账户页面失败：no browser" });
  });
});
