import type { ButtonHTMLAttributes } from "react";

/** The look of the accent pill; what the place adds (size, spacing, text size, disabled look) comes after it. */
export const PILL = "cursor-pointer rounded-full bg-accent font-semibold text-white hover:bg-accent-hover";

/** The primary action of a window, a banner or a dialog row. */
export function PillButton({ className = "", type = "button", ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return <button type={type} {...rest} className={`${PILL} ${className}`} />;
}
