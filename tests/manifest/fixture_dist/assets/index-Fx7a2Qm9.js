const root = document.getElementById("root");
root.textContent = `Brimlow (${window.__BRIMLOW__?.label ?? "no label"})`;
import("./Welcome-Hq2w9Zt1.js").then((page) => page.mount(root));
