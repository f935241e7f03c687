// An icon: an alpha mask of public/icons (drawn from scripts/icon-shapes.mjs by scripts/draw-masks.mjs) filled with
// the text colour, so `text-accent` or a hover colour paints it as it paints text. A bitmap mask keeps the main
// window's web process off its vector-graphics engine, whose code costs more memory than all of the icons' pixels.

export const ICON_NAMES = [
  "cup",
  "pencil",
  "play",
  "stop",
  "folder",
  "chevron-down",
  "check-circle",
  "check-mark",
  "compact",
  "expand",
  "checkbox",
  "checkbox-checked",
  "door",
  "warning",
  "minimize",
  "close",
  "idle-resume",
  "idle-reassign",
  "idle-stop",
  "idle-working",
  "severity-info",
  "severity-kept",
  "severity-error",
  "severity-danger",
] as const;

export type IconName = (typeof ICON_NAMES)[number];

export function Icon({ name, size, className }: { name: IconName; size: number; className?: string }) {
  return (
    <span
      aria-hidden="true"
      data-icon={name}
      className={className ? `kel-icon ${className}` : "kel-icon"}
      style={{ width: `${size}px`, height: `${size}px`, maskImage: `url(/icons/${name}.png)` }}
    />
  );
}
