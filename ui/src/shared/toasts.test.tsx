// @vitest-environment happy-dom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastArea, ToastProvider, ToastStore } from "./toasts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the toasts", () => {
  it("a persistent one outlasts the others until it is dismissed", () => {
    vi.useFakeTimers();
    const store = new ToastStore();
    render(
      <ToastProvider store={store}>
        <ToastArea />
      </ToastProvider>,
    );
    let waiting = 0;
    act(() => {
      waiting = store.push({ level: "info", text: "等待中", persistent: true });
      store.push({ level: "info", text: "一闪" });
    });
    act(() => void vi.advanceTimersByTime(10 * 60 * 1000));
    expect(screen.queryByText("一闪")).toBeNull();
    expect(screen.getByText("等待中")).toBeTruthy();
    act(() => store.dismiss(waiting));
    expect(screen.queryByText("等待中")).toBeNull();
  });

  it("shows a failure's details on a line of their own under its sentence", () => {
    const store = new ToastStore();
    const { container } = render(
      <ToastProvider store={store}>
        <ToastArea />
      </ToastProvider>,
    );
    act(() => {
      store.push({ level: "error", text: "重试失败：未知收件箱条目", details: "E-CMD-OCR-RETRY: 未知收件箱条目" });
      store.push({ level: "info", text: "已保存" });
    });
    const [failed, plain] = [...container.querySelectorAll(".kv-toast")];
    expect(failed.querySelector(".kv-toast-text")!.textContent).toBe("重试失败：未知收件箱条目");
    expect(failed.querySelector(".kv-toast-details")!.textContent).toBe("E-CMD-OCR-RETRY: 未知收件箱条目");
    expect(plain.querySelector(".kv-toast-details")).toBeNull();
  });
});
