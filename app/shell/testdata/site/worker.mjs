import { answer } from "./dep.js";

self.onmessage = (e) => {
  self.postMessage(answer() + e.data);
};
