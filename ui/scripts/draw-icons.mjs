// Draws the product mark (blue shapes on a white rounded square with transparent corners) into the logo, the
// packaging icons and the raw 32 × 32 RGBA window icon that the program embeds. Run by hand when the mark changes:
//   node scripts/draw-icons.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { RGBA, squarePng } from "./png.mjs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const BLUE = [0x00, 0x83, 0xfe];
const DEEP = [0x14, 0x47, 0xe6];
const WHITE = [0xff, 0xff, 0xff];

// Signed distances in unit coordinates (0..1 across the image).
const roundedSquare = (x, y, r) => {
  const qx = Math.abs(x - 0.5) - (0.5 - r);
  const qy = Math.abs(y - 0.5) - (0.5 - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const segment = (x, y, ax, ay, bx, by, w) => {
  const px = x - ax,
    py = y - ay,
    dx = bx - ax,
    dy = by - ay;
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - t * dx, py - t * dy) - w / 2;
};
const ring = (x, y, r, w) => Math.abs(Math.hypot(x - 0.5, y - 0.5) - r) - w / 2;

// Colour and coverage of one sample point; later shapes paint over earlier ones.
function sample(x, y) {
  if (roundedSquare(x, y, 0.22) > 0) return null;
  if (Math.hypot(x - 0.5, y - 0.5) < 0.055) return DEEP;
  if (ring(x, y, 0.3, 0.085) < 0) return BLUE;
  if (segment(x, y, 0.5, 0.5, 0.5, 0.31, 0.075) < 0) return BLUE;
  if (segment(x, y, 0.5, 0.5, 0.64, 0.59, 0.075) < 0) return DEEP;
  return WHITE;
}

function draw(size) {
  const n = 4; // n × n samples per pixel
  const px = Buffer.alloc(size * size * 4);
  for (let j = 0; j < size; j++)
    for (let i = 0; i < size; i++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sj = 0; sj < n; sj++)
        for (let si = 0; si < n; si++) {
          const c = sample((i + (si + 0.5) / n) / size, (j + (sj + 0.5) / n) / size);
          if (c) {
            r += c[0];
            g += c[1];
            b += c[2];
            a++;
          }
        }
      const o = (j * size + i) * 4;
      if (a) {
        px[o] = Math.round(r / a);
        px[o + 1] = Math.round(g / a);
        px[o + 2] = Math.round(b / a);
      }
      px[o + 3] = Math.round((a * 255) / (n * n));
    }
  return px;
}

const png = (size, rgba) => squarePng(size, RGBA, rgba);
// ICO and ICNS both accept PNG images as they are.
function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, data }, k) => {
    const e = 6 + 16 * k;
    head[e] = size >= 256 ? 0 : size;
    head[e + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map((i) => i.data)]);
}
function icns(entries) {
  const parts = entries.map(([type, data]) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, "ascii");
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const h = Buffer.alloc(8);
  h.write("icns", 0, "ascii");
  h.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([h, ...parts]);
}

const out = (p, data) => {
  mkdirSync(dirname(resolve(root, p)), { recursive: true });
  writeFileSync(resolve(root, p), data);
};
const images = Object.fromEntries([32, 128, 256, 512].map((s) => [s, draw(s)]));
const pngs = Object.fromEntries(Object.entries(images).map(([s, px]) => [s, png(Number(s), px)]));
out("public/playstore.png", pngs[512]);
out("icons/32x32.png", pngs[32]);
out("icons/128x128.png", pngs[128]);
out("icons/128x128@2x.png", pngs[256]);
out(
  "icons/icon.ico",
  ico([
    { size: 32, data: pngs[32] },
    { size: 256, data: pngs[256] },
  ]),
);
out(
  "icons/icon.icns",
  icns([
    ["ic07", pngs[128]],
    ["ic08", pngs[256]],
    ["ic09", pngs[512]],
  ]),
);
out("icons/32x32.rgba", images[32]);
