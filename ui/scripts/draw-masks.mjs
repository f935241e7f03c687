// Draws the icons of scripts/icon-shapes.mjs into the alpha masks the pages fill with the text colour
// (public/icons/NAME.png: grey and alpha, only the alpha counts). The masks are committed; run this by hand, with the
// page tests' Chromium, when a shape changes:
//   node scripts/draw-masks.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../e2e/serve.mjs";
import { ICON_SHAPES, iconSvg, maskSize } from "./icon-shapes.mjs";
import { GREY_ALPHA, squarePng } from "./png.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

// Black with the drawn coverage as alpha, 8-bit grey and alpha: half the bytes of RGBA before compression.
function maskPng(size, alpha) {
  const pixels = new Uint8Array(size * size * 2);
  for (let i = 0; i < size * size; i++) pixels[i * 2 + 1] = alpha[i];
  return squarePng(size, GREY_ALPHA, pixels);
}

const browser = await launchChromium();
try {
  const page = await browser.newPage();
  mkdirSync(resolve(root, "public/icons"), { recursive: true });
  for (const [name, icon] of Object.entries(ICON_SHAPES)) {
    const size = maskSize(icon);
    const alpha = await page.evaluate(
      async ({ svg, size }) => {
        const img = new Image();
        img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = size;
        const g = canvas.getContext("2d");
        g.drawImage(img, 0, 0, size, size);
        const rgba = g.getImageData(0, 0, size, size).data;
        return Array.from({ length: size * size }, (_, i) => rgba[i * 4 + 3]);
      },
      { svg: iconSvg(icon, size), size },
    );
    writeFileSync(resolve(root, `public/icons/${name}.png`), maskPng(size, Uint8Array.from(alpha)));
  }
} finally {
  await browser.close();
}
