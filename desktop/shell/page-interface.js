// The page interface of the application shell: one frozen global object,
// window.__TIRN__, with invoke, listen, pickFolder and onDragDrop. Calls go to
// the native side through the script message handler "tirn"; events come
// back through __tirnDeliver, which takes a JSON text of [name, payload]
// pairs (data only, never script).
(function () {
  "use strict";
  if (window.__TIRN__) return;
  const post = window.webkit.messageHandlers.tirn.postMessage.bind(window.webkit.messageHandlers.tirn);
  const listeners = new Map();
  let nextId = 1;

  function call(message) {
    return post(JSON.stringify(message)).then(function (reply) {
      const text = String(reply);
      if (text.charAt(0) === "1") return JSON.parse(text.slice(1));
      throw text.slice(1);
    });
  }

  function addListener(name, handler) {
    if (typeof handler !== "function") return Promise.reject("the handler is not a function");
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      const m = listeners.get(name);
      if (m) m.delete(id);
    });
  }

  function deliver(batch) {
    const events = JSON.parse(batch);
    for (const pair of events) {
      const m = listeners.get(pair[0]);
      if (!m) continue;
      for (const handler of Array.from(m.values())) {
        try { handler(pair[1]); } catch (e) { console.error(e); }
      }
    }
  }

  Object.defineProperty(window, "__tirnDeliver", { value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__TIRN__", {
    value: Object.freeze({
      invoke: function (command, args) {
        return call({ k: "invoke", cmd: String(command), args: args === undefined ? {} : args });
      },
      listen: function (event, handler) { return addListener(String(event), handler); },
      pickFolder: function (options) {
        const title = typeof options === "string" ? options
          : options && options.title !== undefined ? String(options.title) : "";
        return call({ k: "pick_folder", title: title });
      },
      onDragDrop: function (handler) { return addListener("tirn:drag-drop", handler); },
    }),
    writable: false, configurable: false, enumerable: true,
  });
})();
