// The sign-in form's own checks and the one message a refused sign-in shows.

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The message of the first local check that fails, or null when the form may be sent. */
export function loginFormError(email: string, password: string): string | null {
  if (!EMAIL.test(email.trim())) return "Please enter a valid email address";
  if (password.length < 6) return "Password must be at least 6 characters";
  return null;
}

const INVALID = "Invalid email or password";
const NO_ANSWER = "The server did not answer. Please try again later.";
const UNREACHABLE = "Can't reach the server. Please try again later.";
const OFFLINE = "No internet connection";
const OTHER = "Something went wrong. Please try again.";

// A refusal of the server: "Login failed: {status} {reason}", then ": {the server's message}" when it gave one.
const REFUSAL = /^Login failed: (\d{3})(?: [^:]*)?(?:: (.+))?$/s;

// What a refusal without the server's own words means, by status.
function refusalMessage(status: number): string {
  if (status === 401) return INVALID;
  if (status === 408 || status === 504) return NO_ANSWER;
  if (status === 429) return "Too many attempts. Please wait a moment and try again.";
  if (status === 502) return UNREACHABLE;
  if (status === 503) return "The server is unavailable right now. Please try again later.";
  if (status === 511) return OFFLINE;
  return OTHER;
}

// Tested in this order on a failure that is no refusal; the first that holds decides.
const MESSAGES: ReadonlyArray<readonly [(text: string) => boolean, string]> = [
  [
    (t) => t.includes("401") || /unauthorized|invalid.*credential|wrong.*password|incorrect.*password/i.test(t),
    INVALID,
  ],
  // This computer has no way out: no route, no name service, no network at all.
  [
    (t) => /network is (unreachable|down)|no route|could ?n[o']t resolve|dns|no.*internet|offline|\b511\b/i.test(t),
    OFFLINE,
  ],
  // The network is there but the server refused the connection or never answered.
  [(t) => /timed?\s*out|timeout|\b50[34]\b/i.test(t), NO_ANSWER],
  [(t) => /refused|could ?n[o']t connect|failed to connect|unreachable|socket|\b502\b/i.test(t), UNREACHABLE],
];

/**
 * What the user reads for a rejected sign-in. The server's own message is shown when it gave one (a disabled
 * account, too many attempts, maintenance), except for wrong credentials, which always read the same; otherwise the
 * status or the words of the failure decide. The raw rejection is never shown.
 */
export function loginErrorMessage(reason: unknown): string {
  const text = typeof reason === "string" ? reason : String(reason);
  const refusal = REFUSAL.exec(text);
  if (refusal) {
    const status = Number(refusal[1]);
    const said = refusal[2]?.trim();
    return status !== 401 && said ? said : refusalMessage(status);
  }
  for (const [test, message] of MESSAGES) if (test(text)) return message;
  return OTHER;
}
