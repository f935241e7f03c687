import { cleanup, render } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { inflateSync } from "node:zlib";
import { afterEach, describe, expect, it } from "vitest";
import { ICON_SHAPES, maskSize } from "../scripts/icon-shapes.mjs";
import { Icon, ICON_NAMES } from "../shared/Icon";

afterEach(cleanup);

// The header of a drawn mask and its coverage: how many of its pixels are drawn on. The reader takes the one IDAT
// chunk and unfiltered rows that scripts/draw-masks.mjs writes, and says when a file has other rows.
function readMask(name: string) {
  const file = readFileSync(resolve(import.meta.dirname, `../public/icons/${name}.png`));
  expect(file.subarray(1, 4).toString("ascii")).toBe("PNG");
  const width = file.readUInt32BE(16);
  const height = file.readUInt32BE(20);
  const [depth, colour] = [file[24], file[25]];
  const idat = file.indexOf("IDAT", 0, "ascii");
  const raw = inflateSync(file.subarray(idat + 4, idat + 4 + file.readUInt32BE(idat - 4)));
  let opaque = 0;
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (raw[y * (width * 2 + 1) + 2 + x * 2]) opaque++;
  return {
    width,
    height,
    depth,
    colour,
    filtered: raw.some((_, i) => i % (width * 2 + 1) === 0 && raw[i] !== 0),
    opaque,
  };
}

describe("icon masks", () => {
  it("has a shape for every icon the pages name and no shape that none names", () => {
    expect(Object.keys(ICON_SHAPES).sort()).toEqual([...ICON_NAMES].sort());
  });

  it.each(ICON_NAMES)("%s: a drawn mask at three times its largest size", (name) => {
    const mask = readMask(name);
    const side = maskSize(ICON_SHAPES[name]);
    expect(mask).toMatchObject({ width: side, height: side, depth: 8, colour: 4, filtered: false });
    expect(mask.opaque).toBeGreaterThan(0);
    expect(mask.opaque).toBeLessThan(side * side);
  });

  it("fills the named mask with the text colour at the given size, hidden from screen readers", () => {
    const { container } = render(<Icon name="door" size={12} className="text-alert" />);
    const icon = container.firstElementChild as HTMLElement;
    expect(icon.getAttribute("data-icon")).toBe("door");
    expect(icon.getAttribute("aria-hidden")).toBe("true");
    expect(icon.className).toBe("kel-icon text-alert");
    expect([icon.style.width, icon.style.height]).toEqual(["12px", "12px"]);
    expect(icon.style.getPropertyValue("mask-image")).toBe(`url("/icons/door.png")`);
  });
});
