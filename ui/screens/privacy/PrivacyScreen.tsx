// The consent gate of the "privacy" window: the notice, the consent box and the two answers. The backend records
// the consent, shows the main window and closes this one; declining ends the program.
import { useState, type ReactNode } from "react";
import { invoke } from "../../shared/bridge";
import { openUrl } from "../../shared/window";
import { PillButton } from "../../shared/PillButton";

export const PRIVACY_POLICY_VERSION = 1;
export const PRIVACY_POLICY_EFFECTIVE_DATE = "26 June 2026";
// Build settings (Vite environment at build time), with the product's own addresses as defaults.
export const PRIVACY_POLICY_URL: string = import.meta.env.VITE_PRIVACY_POLICY_URL || "https://kelvaro.io/privacy";
export const PRIVACY_CONTACT_EMAIL: string = import.meta.env.VITE_PRIVACY_CONTACT_EMAIL || "privacy@kelvaro.io";

export const CONSENT_SAVE_ERROR =
  "Could not save your consent. Please try again, or restart the app if this keeps happening.";

type Action = "none" | "accept" | "decline";

// An opener failure (no mail client, no browser, address refused) changes nothing.
function openQuietly(url: string) {
  openUrl(url).catch(() => {});
}

function TextLink({ onClick, medium, children }: { onClick: () => void; medium?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`cursor-pointer text-accent underline underline-offset-2 hover:text-accent-hover ${medium ? "font-medium" : "font-semibold"}`}
    >
      {children}
    </button>
  );
}

function ContactLink() {
  return (
    <TextLink medium onClick={() => openQuietly("mailto:" + PRIVACY_CONTACT_EMAIL)}>
      {PRIVACY_CONTACT_EMAIL}
    </TextLink>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-[4px] font-semibold text-ink">{children}</h2>;
}

const COLLECTED: ReadonlyArray<readonly [string, string]> = [
  ["Time worked", " — when you start and stop the timer, recorded in 10-minute blocks."],
  [
    "Activity level",
    " — the presence (not the content) of keyboard and mouse input per second. No keystrokes are ever recorded.",
  ],
  [
    "Screenshots",
    " — periodic screen captures, if enabled by your organization. Never taken during idle time or breaks.",
  ],
  [
    "Application & website usage",
    " — the name of the active app and the website domain you are using, only while you are active. Full URLs are recorded only if your organization explicitly enables it.",
  ],
  [
    "Idle time",
    " — periods of zero keyboard and mouse input, so they are not counted as work without your confirmation.",
  ],
  [
    "Network",
    " — if your organization enables location-based work tracking, the public IP address of your internet connection and the hardware address of your router (not of this device), recorded with each block of time so your work can be reported as office or remote. No GPS or physical location is collected. Your organization can see this in Preferences → Data Collection, which shows whether it is on.",
  ],
];

const RIGHTS = [
  "access the personal data held about you;",
  "have inaccurate data corrected, or your data erased;",
  "restrict or object to processing, and request a portable copy of your data;",
  "withdraw any consent you have given, without affecting processing already carried out;",
  "lodge a complaint with your local data protection supervisory authority.",
];

export function PrivacyScreen() {
  const [agreed, setAgreed] = useState(false);
  const [action, setAction] = useState<Action>("none");
  const [error, setError] = useState<string | null>(null);

  const agree = () => {
    if (!agreed || action !== "none") return;
    setAction("accept");
    setError(null);
    invoke("cmd_accept_privacy").then(
      () => {}, // the backend closes this window
      (reason: unknown) => {
        console.error("cmd_accept_privacy failed", reason);
        setError(CONSENT_SAVE_ERROR);
        setAction("none");
      },
    );
  };

  const decline = () => {
    if (action !== "none") return;
    setAction("decline");
    invoke("cmd_decline_privacy").catch(() => setAction("none"));
  };

  return (
    <div className="flex h-screen flex-col bg-white text-ink">
      <header className="flex shrink-0 items-center gap-[10px] border-b border-border px-[24px] pt-[20px] pb-[12px]">
        <img src="/playstore.png" alt="" className="h-[28px] w-[28px] rounded-[8px]" />
        <div className="flex flex-col">
          <h1 className="text-[14px] leading-[1.25] font-semibold">Privacy Policy</h1>
          <span className="text-[11px] text-text-muted">
            Version {PRIVACY_POLICY_VERSION} · Effective {PRIVACY_POLICY_EFFECTIVE_DATE}
          </span>
        </div>
      </header>

      <main className="min-h-0 flex-1 overflow-y-auto px-[24px] py-[16px] text-[12.5px] leading-[1.625] text-text-body [&>*]:mb-[12px]">
        <p>
          Kelvaro is a workplace time-tracking application. To measure work time and activity, Kelvaro collects the
          following data from this device while the timer is running:
        </p>
        <ul className="flex list-disc flex-col gap-[6px] pl-[20px]">
          {COLLECTED.map(([label, text]) => (
            <li key={label}>
              <span className="font-medium text-ink">{label}</span>
              {text}
            </li>
          ))}
        </ul>
        <p>
          The tracking data above is collected only while the timer is running and is shared with your organization's
          administrators for the purpose of time tracking and payroll. Separately, Kelvaro may send crash and error
          diagnostics (which can include application log files) and check for updates regardless of timer state, so that
          the app stays stable and up to date.
        </p>
        <section>
          <Heading>Who is responsible</Heading>
          <p>
            Your employer (the organization that invited you to Kelvaro) is the controller of your tracking data and
            decides why it is collected. Kelvaro processes the data on their behalf. For questions about your data you
            can also contact us at <ContactLink />.
          </p>
        </section>
        <section>
          <Heading>Where data is stored</Heading>
          <p>
            Data is transmitted over an encrypted connection and stored on servers located in Germany (European Union).
          </p>
        </section>
        <section>
          <Heading>Your rights</Heading>
          <p className="mb-[6px]">Under the GDPR you have the right to:</p>
          <ul className="flex list-disc flex-col gap-[4px] pl-[20px]">
            {RIGHTS.map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        </section>
        <p>
          To exercise any of these rights, contact your organization's administrator or email <ContactLink />.
        </p>
        <div>
          <p className="mb-[4px]">
            The complete privacy policy, including data retention periods and sub-processors, is available here:
          </p>
          <TextLink onClick={() => openQuietly(PRIVACY_POLICY_URL)}>Read the full privacy policy →</TextLink>
        </div>
      </main>

      <footer className="shrink-0 border-t border-border px-[24px] pt-[16px] pb-[20px]">
        <label className="mb-[12px] flex cursor-pointer items-start gap-[10px] select-none">
          <input
            type="checkbox"
            checked={agreed}
            onChange={(e) => setAgreed(e.target.checked)}
            className="mt-[2px] h-[16px] w-[16px] shrink-0 accent-accent"
          />
          <span className="text-[12.5px] leading-[1.375] text-text-body">
            I have read and agree to the Privacy Policy and consent to the collection of the data described above.
          </span>
        </label>
        {error && (
          <p role="alert" className="mb-[12px] text-[12px] font-medium text-alert-strong">
            {error}
          </p>
        )}
        <div className="flex gap-[12px]">
          <button
            type="button"
            onClick={decline}
            disabled={action !== "none"}
            className="h-[40px] flex-1 cursor-pointer rounded-full border border-border bg-white px-[16px] text-[12px] font-semibold text-text-muted hover:border-alert-border hover:text-alert-strong disabled:cursor-not-allowed disabled:opacity-50"
          >
            {action === "decline" ? "Quitting…" : "Decline & Quit"}
          </button>
          <PillButton
            onClick={agree}
            disabled={!agreed || action !== "none"}
            className="h-[40px] flex-1 px-[16px] text-[12px] disabled:cursor-not-allowed disabled:opacity-40"
          >
            {action === "accept" ? "Continuing…" : "Agree & Continue"}
          </PillButton>
        </div>
      </footer>
    </div>
  );
}
