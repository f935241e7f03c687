// The tracker's icons: masks of shared/Icon.tsx in the text colour, with the tracker's own names.
import { Icon } from "../../shared/Icon";

type IconProps = { size: number; className?: string };

export const CupIcon = (p: IconProps) => <Icon name="cup" {...p} />;
export const PencilIcon = (p: IconProps) => <Icon name="pencil" {...p} />;
export const PlayIcon = (p: IconProps) => <Icon name="play" {...p} />;
export const StopSquare = (p: IconProps) => <Icon name="stop" {...p} />;
export const FolderIcon = ({ className, ...p }: IconProps) => (
  <Icon name="folder" {...p} className={`text-accent ${className ?? ""}`} />
);
export const ChevronDown = (p: IconProps) => <Icon name="chevron-down" {...p} />;
export const CheckCircle = (p: IconProps) => <Icon name="check-circle" {...p} />;
export const CheckMark = (p: IconProps) => <Icon name="check-mark" {...p} />;
export const CompactIcon = (p: IconProps) => <Icon name="compact" {...p} />;
export const ExpandIcon = (p: IconProps) => <Icon name="expand" {...p} />;
export const CheckboxIcon = ({ checked, ...p }: IconProps & { checked: boolean }) => (
  <Icon name={checked ? "checkbox-checked" : "checkbox"} {...p} />
);
export const DoorIcon = (p: IconProps) => <Icon name="door" {...p} />;
export const WarningTriangle = (p: IconProps) => <Icon name="warning" {...p} />;
