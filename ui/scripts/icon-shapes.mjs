// The shapes of the pages' icons, drawn once into alpha masks by scripts/draw-masks.mjs (public/icons/NAME.png). The
// pages fill a mask with the text colour (shared/Icon.tsx), so colour, size and hover stay in the stylesheet and the
// web process never needs its vector engine for them.
//
// Each entry: the grid its shapes are drawn on, the largest size in CSS pixels a page shows it at (the mask is drawn
// at three times that, so a 3x screen still gets a pixel of mask per device pixel), the stroke, and the shapes.

const stroke = (width, join = "round") => ({ fill: "none", stroke: width, join });
const filled = { fill: "solid" };

// Outline icons on a 24-unit grid with round ends; the play triangle and stop square are filled.
const tracker = {
  cup: {
    grid: 24,
    largest: 25,
    ...stroke(1.8),
    shapes: [
      '<path d="M4 10h12v5a5 5 0 0 1-5 5H9a5 5 0 0 1-5-5v-5z"/>',
      '<path d="M16 11h1.5a2.5 2.5 0 0 1 0 5H16"/>',
      '<path d="M7 3.5v2.5M10 3.5v2.5M13 3.5v2.5"/>',
    ],
  },
  pencil: {
    grid: 24,
    largest: 22,
    ...stroke(1.8),
    shapes: ['<path d="M15.5 4.5l4 4L9 19l-4.5 1 1-4.5L15.5 4.5z"/>', '<path d="M4 22h16"/>'],
  },
  play: {
    grid: 24,
    largest: 21,
    ...filled,
    shapes: ['<path d="M7 4.5v15a1 1 0 0 0 1.5.86l12-7.5a1 1 0 0 0 0-1.72l-12-7.5A1 1 0 0 0 7 4.5z"/>'],
  },
  stop: { grid: 24, largest: 22, ...filled, shapes: ['<rect x="3" y="3" width="18" height="18" rx="4"/>'] },
  // Filled and outlined in the same colour, so the corners come out round.
  folder: {
    grid: 24,
    largest: 18,
    fill: "solid",
    stroke: 1.5,
    join: "round",
    shapes: [
      '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.5h8.8A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5v-12z"/>',
    ],
  },
  "chevron-down": { grid: 24, largest: 12, ...stroke(2.2), shapes: ['<path d="M6 9l6 6 6-6"/>'] },
  "check-circle": {
    grid: 24,
    largest: 10,
    ...stroke(2),
    shapes: ['<circle cx="12" cy="12" r="10"/>', '<path d="M7.5 12.5l3 3 6-6"/>'],
  },
  "check-mark": { grid: 24, largest: 14, ...stroke(2.4), shapes: ['<path d="M5 12.5l4.5 4.5L19 7.5"/>'] },
  // Four corner brackets pointing inwards.
  compact: { grid: 24, largest: 14, ...stroke(2), shapes: ['<path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5"/>'] },
  // Two diagonal arrows pointing out to opposite corners.
  expand: { grid: 24, largest: 13, ...stroke(2), shapes: ['<path d="M14 4h6v6M20 4l-7 7M10 20H4v-6M4 20l7-7"/>'] },
  checkbox: { grid: 24, largest: 12, ...stroke(2), shapes: ['<rect x="3.5" y="3.5" width="17" height="17" rx="4"/>'] },
  "checkbox-checked": {
    grid: 24,
    largest: 12,
    ...stroke(2),
    shapes: ['<rect x="3.5" y="3.5" width="17" height="17" rx="4"/>', '<path d="M8 12.5l3 3 5-6"/>'],
  },
  door: {
    grid: 24,
    largest: 12,
    ...stroke(2),
    shapes: [
      '<path d="M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4"/>',
      '<path d="M10 8 6 12l4 4"/>',
      '<path d="M6 12h9"/>',
    ],
  },
  warning: {
    grid: 24,
    largest: 14,
    ...stroke(2),
    shapes: ['<path d="M12 3.5 2.5 20h19L12 3.5z"/>', '<path d="M12 10v4.5M12 17.5v.01"/>'],
  },
};

// The window buttons of the page-drawn title bar, on a 10-unit grid.
const titleBar = {
  minimize: { grid: 10, largest: 10, fill: "none", stroke: 1.4, join: "miter", shapes: ['<path d="M2 5h6"/>'] },
  close: {
    grid: 10,
    largest: 10,
    fill: "none",
    stroke: 1.4,
    join: "miter",
    shapes: ['<path d="M2.5 2.5l5 5M7.5 2.5l-5 5"/>'],
  },
};

// The idle prompt's answer buttons, on a 10-unit grid.
const idle = {
  "idle-resume": { grid: 10, largest: 10, ...filled, shapes: ['<path d="M2 1.5l7 3.5-7 3.5V1.5z"/>'] },
  "idle-reassign": { grid: 10, largest: 10, ...stroke(1.5), shapes: ['<path d="M1 5h8M6 2l3 3-3 3"/>'] },
  "idle-stop": { grid: 10, largest: 10, ...stroke(1.5), shapes: ['<path d="M2 2l6 6M8 2l-6 6"/>'] },
  "idle-working": { grid: 10, largest: 11, ...stroke(1.5), shapes: ['<path d="M1.5 5.5l2.5 2.5 4.5-4.5"/>'] },
};

// The badges of the modal dialog's severities (shared/severities.ts), on a 24-unit grid.
const severity = {
  "severity-info": {
    grid: 24,
    largest: 19,
    ...stroke(1.8),
    shapes: ['<circle cx="12" cy="12" r="9"/>', '<path d="M12 8v4l2.5 2.5"/>', '<path d="M5 19 19 5"/>'],
  },
  "severity-kept": {
    grid: 24,
    largest: 19,
    ...stroke(1.8),
    shapes: ['<path d="M12 3l7 3v6c0 4-3 7-7 9-4-2-7-5-7-9V6l7-3z"/>', '<path d="M9 12l2 2 4-4"/>'],
  },
  "severity-error": {
    grid: 24,
    largest: 19,
    ...stroke(1.8),
    shapes: [
      '<circle cx="10" cy="8" r="3.5"/>',
      '<path d="M3.5 20a6.5 6.5 0 0 1 11-4.7"/>',
      '<path d="M16.5 16.5 21 21M21 16.5 16.5 21"/>',
    ],
  },
  "severity-danger": {
    grid: 24,
    largest: 19,
    ...stroke(1.8),
    shapes: [
      '<path d="M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4"/>',
      '<path d="M10 8 6 12l4 4"/>',
      '<path d="M6 12h9"/>',
    ],
  },
};

export const ICON_SHAPES = { ...tracker, ...titleBar, ...idle, ...severity };

/** The mask's side in pixels. */
export const maskSize = (icon) => icon.largest * 3;

/** The icon as a standalone SVG document, black on transparent, `px` pixels square. */
export function iconSvg(icon, px) {
  const paint = [
    `fill="${icon.fill === "solid" ? "#000" : "none"}"`,
    icon.stroke ? `stroke="#000" stroke-width="${icon.stroke}" stroke-linecap="round"` : "",
    icon.stroke ? `stroke-linejoin="${icon.join}"` : "",
  ].join(" ");
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 ${icon.grid} ${icon.grid}" ` +
    `${paint}>${icon.shapes.join("")}</svg>`
  );
}
