// What the browser runs of the pages share: a server of a built page set (a path that names no file gets
// index.html, as in the program) and Debian's Chromium, launched headless.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export function servePages(dist) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(dist, path);
    if (!file.startsWith(dist)) file = join(dist, "index.html");
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// The masks of the page's icons as the browser decodes them (a name without a file gets the entry page, no image),
// with the width each is shown at.
export const drawnMasks = (page) =>
  page.evaluate(() =>
    Promise.all(
      [...document.querySelectorAll("[data-icon]")].map(async (icon) => {
        const url = getComputedStyle(icon).maskImage.match(/url\("?([^")]*)"?\)/)?.[1];
        const img = new Image();
        img.src = url ?? "";
        const width = await img.decode().then(
          () => img.naturalWidth,
          () => 0,
        );
        return { icon: icon.dataset.icon, width, shown: icon.offsetWidth };
      }),
    ),
  );
