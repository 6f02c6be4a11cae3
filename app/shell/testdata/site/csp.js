// Runs before the page's inline script: records what the policy refuses.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push(e.violatedDirective + " " + e.blockedURI);
});
window.evalThrew = false;
try {
  eval("1 + 1");
} catch (e) {
  window.evalThrew = true;
  window.evalError = String(e);
}

// An inline script that no page hash covers, as injected markup would add it.
document.addEventListener("DOMContentLoaded", () => {
  const s = document.createElement("script");
  s.textContent = "window.injectedRan = true;";
  document.body.appendChild(s);
});
