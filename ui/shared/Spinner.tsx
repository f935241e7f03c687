// The shared spinner: a round element with a 2 px border whose top side is transparent, turning once a second.
const SIZES = {
  10: "h-[10px] w-[10px]",
  12: "h-[12px] w-[12px]",
  14: "h-[14px] w-[14px]",
  16: "h-4 w-4",
  20: "h-5 w-5",
};
const COLOURS = {
  white: "border-white",
  accent: "border-accent",
  ink: "border-ink",
  slate: "border-text-secondary",
  current: "border-current",
};

export function Spinner({
  size = 14,
  colour = "current",
}: {
  size?: keyof typeof SIZES;
  colour?: keyof typeof COLOURS;
}) {
  return (
    <span
      aria-hidden="true"
      className={`inline-block shrink-0 animate-spin rounded-full border-2 border-t-transparent ${SIZES[size]} ${COLOURS[colour]}`}
    />
  );
}
