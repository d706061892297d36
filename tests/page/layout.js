// Layout measures shared by the page's tests in Chromium and the watchers of
// the real program, so that both engines are held to the same rule. Each
// takes the page's document; everything sits in one object.
const LAYOUT = {
  // Every label of the running tile's rail takes one line; no detail is cut.
  railFits(doc) {
    return Array.from(doc.querySelectorAll('#cards .rail li')).every(li => {
      const b = li.querySelector('b'), em = li.querySelector('em');
      return b.offsetHeight < 1.5 * parseFloat(doc.defaultView.getComputedStyle(b).lineHeight) && em.scrollWidth <= em.clientWidth;
    });
  },
  // The running tile's statistics on one line, and where its stop button
  // stands (its top, in the tile's column).
  statsHold(doc) {
    const stats = doc.querySelector('#cards .stats');
    const stop = doc.querySelector('#cards [data-act="stop"]');
    const line = parseFloat(doc.defaultView.getComputedStyle(stats).lineHeight);
    return { stop: Math.round(stop.getBoundingClientRect().top), oneLine: stats.offsetHeight > 0 && stats.offsetHeight < 1.5 * line,
      height: stats.offsetHeight };
  },
  railText(doc) {
    return Array.from(doc.querySelectorAll('#cards .rail li')).map(li => li.innerText.replace(/\n/g, '|')).join(' / ');
  },
  // Each line of the check view's drive buttons: its room on the left and on
  // the right inside the drop area.
  driveLines(doc) {
    const drop = doc.getElementById('checkDrop').getBoundingClientRect();
    const lines = new Map();
    for (const b of doc.querySelectorAll('#checkDrives button')) {
      const r = b.getBoundingClientRect();
      const line = lines.get(r.top) || { left: Infinity, right: -Infinity };
      lines.set(r.top, { left: Math.min(line.left, r.left), right: Math.max(line.right, r.right) });
    }
    return Array.from(lines.values()).map(l => ({ left: l.left - drop.left, right: drop.right - l.right }));
  },
};
