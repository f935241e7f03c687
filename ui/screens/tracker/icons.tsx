// Outline icons of the tracker on a 24-unit grid with round ends; the play triangle and stop square are filled.
import type { ReactNode } from "react";

type IconProps = { size: number; className?: string };

function Outline({
  size,
  className,
  children,
  strokeWidth = 1.8,
}: IconProps & { children: ReactNode; strokeWidth?: number }) {
  return (
    <svg
      aria-hidden="true"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
    >
      {children}
    </svg>
  );
}

export function CupIcon(p: IconProps) {
  return (
    <Outline {...p}>
      <path d="M4 10h12v5a5 5 0 0 1-5 5H9a5 5 0 0 1-5-5v-5z" />
      <path d="M16 11h1.5a2.5 2.5 0 0 1 0 5H16" />
      <path d="M7 3.5v2.5M10 3.5v2.5M13 3.5v2.5" />
    </Outline>
  );
}

export function PencilIcon(p: IconProps) {
  return (
    <Outline {...p}>
      <path d="M15.5 4.5l4 4L9 19l-4.5 1 1-4.5L15.5 4.5z" />
      <path d="M4 22h16" />
    </Outline>
  );
}

export function PlayIcon({ size, className }: IconProps) {
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 24 24" className={className} fill="currentColor">
      <path d="M7 4.5v15a1 1 0 0 0 1.5.86l12-7.5a1 1 0 0 0 0-1.72l-12-7.5A1 1 0 0 0 7 4.5z" />
    </svg>
  );
}

export function StopSquare({ size, className }: IconProps) {
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 24 24" className={className} fill="currentColor">
      <rect x="3" y="3" width="18" height="18" rx="4" />
    </svg>
  );
}

export function FolderIcon(p: IconProps) {
  return (
    <svg
      aria-hidden="true"
      width={p.size}
      height={p.size}
      viewBox="0 0 24 24"
      className={`fill-accent stroke-accent ${p.className ?? ""}`}
      strokeWidth={1.5}
      strokeLinejoin="round"
    >
      <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.2l2 2.5h8.8A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5v-12z" />
    </svg>
  );
}

export function ChevronDown(p: IconProps) {
  return (
    <Outline {...p} strokeWidth={2.2}>
      <path d="M6 9l6 6 6-6" />
    </Outline>
  );
}

export function CheckCircle(p: IconProps) {
  return (
    <Outline {...p} strokeWidth={2}>
      <circle cx="12" cy="12" r="10" />
      <path d="M7.5 12.5l3 3 6-6" />
    </Outline>
  );
}

export function CheckMark(p: IconProps) {
  return (
    <Outline {...p} strokeWidth={2.4}>
      <path d="M5 12.5l4.5 4.5L19 7.5" />
    </Outline>
  );
}

export function CompactIcon(p: IconProps) {
  // Four corner brackets pointing inwards.
  return (
    <Outline {...p} strokeWidth={2}>
      <path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5" />
    </Outline>
  );
}

export function ExpandIcon(p: IconProps) {
  // Two diagonal arrows pointing out to opposite corners.
  return (
    <Outline {...p} strokeWidth={2}>
      <path d="M14 4h6v6M20 4l-7 7M10 20H4v-6M4 20l7-7" />
    </Outline>
  );
}

export function CheckboxIcon({ checked, ...p }: IconProps & { checked: boolean }) {
  return (
    <Outline {...p} strokeWidth={2}>
      <rect x="3.5" y="3.5" width="17" height="17" rx="4" />
      {checked && <path d="M8 12.5l3 3 5-6" />}
    </Outline>
  );
}

export function DoorIcon(p: IconProps) {
  return (
    <Outline {...p} strokeWidth={2}>
      <path d="M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4" />
      <path d="M10 8 6 12l4 4" />
      <path d="M6 12h9" />
    </Outline>
  );
}

export function WarningTriangle(p: IconProps) {
  return (
    <Outline {...p} strokeWidth={2}>
      <path d="M12 3.5 2.5 20h19L12 3.5z" />
      <path d="M12 10v4.5M12 17.5v.01" />
    </Outline>
  );
}

/** The brand mark of `public/kelvaro.svg`, drawn inline: in the main window an image would load and decode a bitmap
 *  for a 28 px mark, which costs the web process more than the few shapes do. */
export function LogoMark({ size, className }: IconProps) {
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox="0 0 64 64" className={className}>
      <rect width="64" height="64" rx="14" className="fill-surface" />
      <circle cx="32" cy="32" r="19.2" fill="none" strokeWidth={5.4} className="stroke-accent" />
      <path d="M32 32V19.8" strokeWidth={4.8} strokeLinecap="round" className="stroke-accent" />
      <path d="M32 32l9 5.8" strokeWidth={4.8} strokeLinecap="round" className="stroke-link" />
      <circle cx="32" cy="32" r="3.5" className="fill-link" />
    </svg>
  );
}
