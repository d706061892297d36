// Runs inside the page's frame before the page's own scripts: the harness
// puts its stand-in of the shell's page interface, the fake clock and the
// recording audio output into this window.
(function () {
  parent.__attach(window);
  // Looks into the page script's state (its top-level bindings are resolved
  // when these run, after app.js has loaded).
  window.__peek = function () {
    return { S: S, D: D, vols: vols, cards: cards, queue: queue, current: current, checks: checks, checkN: checkN };
  };
  window.__fns = function () {
    return { human: human, dur: dur, esc: esc, icon: icon, toast: toast, chime: chime,
      newerVersion: newerVersion, windowWords: windowWords, doCheck: doCheck, doSeal: doSeal, poll: poll, renderCards: renderCards, preflightAll: preflightAll, repaintPace: repaintPace };
  };
})();
