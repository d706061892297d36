// Window behaviour of the page: a press of the primary button on an element
// marked data-drag-region starts moving the window.
(function () {
  "use strict";
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.detail > 1) return;
    const t = e.target;
    if (!(t instanceof Element) || !t.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    window.webkit.messageHandlers.tirn.postMessage(JSON.stringify({ k: "drag_window" })).catch(function () {});
  }, true);
})();
