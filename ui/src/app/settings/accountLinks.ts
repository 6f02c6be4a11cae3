// The account tab's links to the sections of the account web page, opened in the system browser
// by the back end; a failure says so with the back end's message.
import type { Invoke } from "../../ipc/commands";
import { errorDetail } from "../../i18n/errorText";
import type { Toast, Translate } from "../../shared/controller";

export const ACCOUNT_LINKS = [
  { action: "profile", label: "library:account.accountCenter" },
  { action: "orders", label: "library:account.orders" },
  { action: "invoices", label: "library:account.invoices" },
] as const;

export async function openAccountPage(invoke: Invoke, action: string, toast: Toast, t: Translate): Promise<void> {
  try {
    await invoke("open_account_url", { action });
  } catch (error) {
    toast({ level: "error", text: t("library:account.openLinkFail", { error: errorDetail(error) }) });
  }
}
