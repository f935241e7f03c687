// Draws the icons of scripts/icon-shapes.mjs into the alpha masks the pages fill with the text colour
// (public/icons/NAME.png: grey and alpha, only the alpha counts). The masks are committed; run this by hand, with the
// page tests' Chromium, when a shape changes:
//   node scripts/draw-masks.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { launchChromium } from "../e2e/serve.mjs";
import { ICON_SHAPES, iconSvg, maskSize } from "./icon-shapes.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

const crcTable = Array.from({ length: 256 }, (_, k) => {
  let c = k;
  for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// Black with the drawn coverage as alpha, 8-bit grey and alpha: half the bytes of RGBA before compression.
function maskPng(size, alpha) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 4; // grey and alpha
  const raw = Buffer.alloc(size * (size * 2 + 1));
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) raw[y * (size * 2 + 1) + 1 + x * 2 + 1] = alpha[y * size + x];
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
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
