import { answer } from "./dep.js";

window.moduleAnswer = answer();
const worker = new Worker("/__test/worker.mjs", { type: "module" });
worker.onmessage = (e) => {
  window.workerAnswer = e.data;
};
worker.onerror = (e) => {
  window.workerAnswer = "error: " + (e.message || "worker failed");
};
worker.postMessage(20);
