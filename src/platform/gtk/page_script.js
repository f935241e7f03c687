// Injected at document start into every app:// page of a window (top frame only). Gives the page
// window.__KELVARO__: commands, events, its own window, notifications and the opener. The shell fills in the two
// JSON string literals below.
(function () {
  "use strict";
  if (window.__KELVARO__) return;
  const LABEL = __KELVARO_LABEL__;
  const NONCE = __KELVARO_NONCE__;
  const port = window.webkit.messageHandlers.kelvaro;

  function send(kind, name, args) {
    let body;
    try {
      body = JSON.stringify({ nonce: NONCE, kind: kind, name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return port.postMessage(body).then(answer, function (e) {
      // The shell's answer comes as the message of the rejection; anything else is WebKit's own failure.
      const text = typeof e === "string" ? e : e && e.message;
      let reply;
      try {
        reply = JSON.parse(text);
      } catch (_) {
        throw e;
      }
      if (reply === null || typeof reply !== "object" || typeof reply.ok !== "boolean") throw e;
      return settle(reply);
    });
  }

  function settle(reply) {
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function answer(text) {
    return settle(JSON.parse(text));
  }

  // event name -> Map(id -> handler)
  const listeners = new Map();
  // event name -> subscriptions not yet cancelled, those still waiting for their listen included. The native side
  // keeps one flag per name, so it is told to stop only when the last of them goes: an unlisten sent while a newer
  // listen is in flight would otherwise silence that newer subscription.
  const wanted = new Map();
  let nextId = 1;

  function release(name) {
    const left = (wanted.get(name) || 1) - 1;
    if (left > 0) {
      wanted.set(name, left);
      return false;
    }
    wanted.delete(name);
    return true;
  }

  // The shell sends events as the JSON text of a list of [name, payload] pairs, in the order they were sent: one
  // event, or what a hidden window held together with the one that follows.
  function dispatch(listText) {
    for (const [event, payload] of JSON.parse(listText)) {
      const handlers = listeners.get(event);
      if (!handlers) continue;
      for (const [id, handler] of Array.from(handlers)) {
        try {
          handler({ event: event, id: id, windowLabel: LABEL, payload: payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
  Object.defineProperty(window, "__KELVARO_EVENTS__", { value: dispatch });

  function listen(event, handler) {
    const name = String(event);
    wanted.set(name, (wanted.get(name) || 0) + 1);
    return send("shell", "event:listen", { event: name }).then(
      function () {
        let handlers = listeners.get(name);
        if (!handlers) listeners.set(name, (handlers = new Map()));
        const id = nextId++;
        handlers.set(id, handler);
        let active = true;
        return function unlisten() {
          if (!active) return;
          active = false;
          handlers.delete(id);
          if (handlers.size === 0 && listeners.get(name) === handlers) listeners.delete(name);
          if (release(name)) send("shell", "event:unlisten", { event: name }).catch(function () {});
        };
      },
      function (error) {
        // A refused listen changed nothing on the native side.
        release(name);
        throw error;
      },
    );
  }

  const win = Object.freeze({
    label: LABEL,
    minimize: function () {
      return send("shell", "window:minimize");
    },
    close: function () {
      return send("shell", "window:close");
    },
    startDragging: function () {
      return send("shell", "window:start_dragging");
    },
    toggleMaximize: function () {
      return send("shell", "window:toggle_maximize");
    },
  });

  // A press of the primary button directly on an element marked data-kelvaro-drag-region moves the window; a
  // double click there toggles maximisation.
  window.addEventListener(
    "mousedown",
    function (e) {
      if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-kelvaro-drag-region"))
        return;
      e.preventDefault();
      (e.detail === 2 ? win.toggleMaximize() : win.startDragging()).catch(function () {});
    },
    true,
  );

  // The toolkit's tooltip shows what the control under the pointer said when the pointer came to rest on it. When
  // that control goes away or its tooltip changes (Start becomes Stop on a click, the sign-in page replaces the
  // tracker), the shell is told to hide the old text until the pointer moves.
  let hovered = null;
  let hoveredTip = null;
  const tipOf = function (el) {
    const owner = el instanceof Element ? el.closest("[title]") : null;
    return owner ? owner.getAttribute("title") : "";
  };
  document.addEventListener(
    "mouseover",
    function (e) {
      hovered = e.target;
      hoveredTip = tipOf(hovered);
    },
    true,
  );
  document.addEventListener(
    "mouseout",
    function (e) {
      if (e.relatedTarget === null) hovered = null;
    },
    true,
  );
  new MutationObserver(function () {
    if (hovered === null || !hoveredTip) return;
    if (hovered.isConnected && tipOf(hovered) === hoveredTip) return;
    hovered = null;
    send("shell", "window:refresh_tooltip").catch(function () {});
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });

  const notification = Object.freeze({
    isPermissionGranted: function () {
      return send("shell", "notification:is_permission_granted");
    },
    requestPermission: function () {
      return send("shell", "notification:request_permission");
    },
    notify: function (options) {
      const o = options || {};
      return send("shell", "notification:notify", {
        title: String(o.title || ""),
        body: String(o.body || ""),
        silent: !!o.silent,
      });
    },
  });

  // The standard web notification interface, routed to the desktop's notification service.
  let permission = "default";
  notification.isPermissionGranted().then(
    function (granted) {
      if (granted) permission = "granted";
    },
    function () {},
  );
  class DesktopNotification extends EventTarget {
    constructor(title, options) {
      super();
      const o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? "" : String(o.body);
      this.silent = !!o.silent;
      this.onshow = null;
      this.onerror = null;
      const self = this;
      notification.notify({ title: this.title, body: this.body, silent: this.silent }).then(
        function () {
          const ev = new Event("show");
          self.dispatchEvent(ev);
          if (self.onshow) self.onshow(ev);
        },
        function () {
          const ev = new Event("error");
          self.dispatchEvent(ev);
          if (self.onerror) self.onerror(ev);
        },
      );
    }
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      return notification.requestPermission().then(function (answer) {
        permission = answer;
        if (typeof callback === "function") callback(answer);
        return answer;
      });
    }
    close() {}
  }
  Object.defineProperty(window, "Notification", { value: DesktopNotification, configurable: true, writable: true });

  const api = Object.freeze({
    invoke: function (command, args) {
      return send("invoke", command, args);
    },
    listen: listen,
    window: win,
    notification: notification,
    opener: Object.freeze({
      openUrl: function (url) {
        return send("shell", "opener:open_url", { url: String(url) });
      },
    }),
  });
  Object.defineProperty(window, "__KELVARO__", { value: api });
})();
