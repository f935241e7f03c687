export interface IconShape {
  grid: number;
  largest: number;
  fill: "none" | "solid";
  stroke?: number;
  join?: string;
  shapes: string[];
}
export const ICON_SHAPES: Record<string, IconShape>;
export function maskSize(icon: IconShape): number;
export function iconSvg(icon: IconShape, px: number): string;
