// Shows the service's /health answer on the placeholder page. Kept in its
// own file: the content security policy allows no inline script.
"use strict";

(function () {
  function show(id, text) {
    var node = document.getElementById(id);
    if (node) node.textContent = text;
  }

  function check() {
    fetch("/health", { cache: "no-store", headers: { Accept: "application/json" } })
      .then(function (reply) {
        if (!reply.ok) throw new Error("HTTP " + reply.status);
        return reply.json();
      })
      .then(function (body) {
        show("health-status", body.status === "ok" ? "The service is up." : "The service answered, but not ok.");
        show("health-field-status", String(body.status));
        show("health-field-app", String(body.app));
        show("health-field-engine", String(body.engine));
        var details = document.getElementById("health-details");
        if (details) details.hidden = false;
      })
      .catch(function (err) {
        show("health-status", "The service did not answer /health (" + err.message + ").");
      });
  }

  document.addEventListener("DOMContentLoaded", check);
})();
