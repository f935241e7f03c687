// The account menu of the full layout's header (start at login, sign out) and the sign-out confirmation.
import { useEffect, useRef, type RefObject } from "react";
import { DialogButton } from "../../shared/DialogButton";
import { ModalDialog } from "../../shared/ModalDialog";
import { CheckboxIcon, ChevronDown, DoorIcon } from "./icons";
import { signOutLosses, SIGN_OUT_KEPT, type SignOutSummary } from "./signOut";
import type { User } from "./types";

/** An avatar is used only when it is a web address; anything else falls back to the initial. */
export function avatarUrl(avatar: unknown): string | null {
  if (typeof avatar !== "string" || avatar === "") return null;
  try {
    const url = new URL(avatar);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

export function AccountMenu(props: {
  user: User;
  open: boolean;
  launchAtLogin: boolean;
  onToggle: () => void;
  onClose: () => void;
  onLaunchAtLogin: () => void;
  onSignOut: () => void;
  /** The trigger button, for whoever returns the focus to it. */
  triggerRef?: RefObject<HTMLButtonElement | null>;
}) {
  const { user, open, launchAtLogin, onClose } = props;
  const box = useRef<HTMLDivElement>(null);
  const own = useRef<HTMLButtonElement>(null);
  const trigger = props.triggerRef ?? own;

  // Once the menu closes (Escape, a choice), the focus it held goes back to the trigger; a press elsewhere that
  // focused something keeps it there, and a dialog the choice opened keeps its own.
  const wasOpen = useRef(open);
  useEffect(() => {
    const closed = wasOpen.current && !open;
    wasOpen.current = open;
    if (!closed) return;
    const at = document.activeElement;
    if (at === null || at === document.body || !at.isConnected || box.current?.contains(at)) trigger.current?.focus();
  }, [open, trigger]);
  const name = typeof user.name === "string" ? user.name : "";
  const avatar = avatarUrl(user.avatar);

  // A press anywhere outside the trigger and the popup closes the menu.
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) onClose();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, onClose]);

  const item =
    "flex w-full cursor-pointer items-center gap-[10px] px-[12px] py-[10px] text-left text-[12px] text-ink transition-colors";
  return (
    <div ref={box} className="tracker-user-menu relative">
      <button
        ref={trigger}
        type="button"
        aria-label="Account menu"
        aria-expanded={open}
        onClick={props.onToggle}
        className="group flex cursor-pointer items-center gap-[10px]"
      >
        {avatar ? (
          <img src={avatar} alt={name} className="h-[32px] w-[32px] rounded-full object-cover" />
        ) : (
          <span className="flex h-[36px] w-[36px] items-center justify-center rounded-full bg-avatar text-[10px] font-semibold text-black">
            {name.charAt(0).toUpperCase()}
          </span>
        )}
        <span className="tracker-user-name max-w-[144px] truncate text-[12px] text-black group-hover:text-text-muted-hover">
          {name}
        </span>
        <ChevronDown
          size={10}
          className={`text-text-muted transition-transform duration-150 ${open ? "rotate-180" : ""}`}
        />
      </button>
      {open && (
        <div
          role="menu"
          className="absolute top-full right-0 z-20 mt-[13px] w-[233px] rounded-[16px] border border-border bg-white py-[6px] shadow-[0_21px_55px_var(--color-shadow)]"
        >
          <button
            type="button"
            role="menuitemcheckbox"
            aria-checked={launchAtLogin}
            onClick={props.onLaunchAtLogin}
            className={`${item} hover:bg-panel-tint`}
          >
            <CheckboxIcon
              size={12}
              checked={launchAtLogin}
              className={launchAtLogin ? "text-link" : "text-text-muted"}
            />
            Launch at login
          </button>
          <div className="my-[4px] h-px bg-divider" />
          <button
            type="button"
            role="menuitem"
            onClick={props.onSignOut}
            className={`${item} group/signout hover:bg-alert-tint hover:text-alert`}
          >
            <DoorIcon size={12} className="text-ink group-hover/signout:text-alert" />
            Sign out
          </button>
        </div>
      )}
    </div>
  );
}

export function SignOutDialog({
  running,
  summary,
  returnFocusTo,
  onSignOut,
  onCancel,
}: {
  running: boolean;
  /** The counts; null while asked, or when they could not be read. */
  summary: SignOutSummary | null;
  returnFocusTo?: RefObject<HTMLElement | null>;
  onSignOut: () => void;
  onCancel: () => void;
}) {
  const losses = signOutLosses(running, summary);
  return (
    <ModalDialog
      severity="danger"
      title="Sign out?"
      onDismiss={onCancel}
      returnFocusTo={returnFocusTo}
      actions={
        <div className="flex flex-col gap-[10px]">
          <DialogButton tone="destructive" onClick={onSignOut}>
            Sign out
          </DialogButton>
          {/* Enter on a confirmation that clears data keeps it. */}
          <DialogButton tone="quiet" autoFocus onClick={onCancel}>
            Cancel
          </DialogButton>
        </div>
      }
    >
      {losses === null ? (
        <>
          {running && <span className="block">Your timer is running; signing out stops it.</span>}
          <span data-sign-out-losses="" className="block">
            Anything that has not reached the server yet is deleted from this computer.
          </span>
        </>
      ) : losses.length === 0 ? (
        <span data-sign-out-losses="" className="block">
          Everything you tracked has reached the server, so nothing is deleted.
        </span>
      ) : (
        <>
          <span className="block">Not on the server yet, and deleted from this computer:</span>
          <ul data-sign-out-losses="" className="mt-[4px] list-disc pl-[18px] font-medium text-danger-hover">
            {losses.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </>
      )}
      <span className="mt-[6px] block">{SIGN_OUT_KEPT}</span>
    </ModalDialog>
  );
}
