// The sign-in form's own checks and the one message a refused sign-in shows.

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The message of the first local check that fails, or null when the form may be sent. */
export function loginFormError(email: string, password: string): string | null {
  if (!EMAIL.test(email.trim())) return "Please enter a valid email address";
  if (password.length < 6) return "Password must be at least 6 characters";
  return null;
}

// Tested in this order; the first that holds decides.
const MESSAGES: ReadonlyArray<readonly [(text: string) => boolean, string]> = [
  [
    (t) => t.includes("401") || /unauthorized|invalid.*credential|wrong.*password|incorrect.*password/i.test(t),
    "Invalid email or password",
  ],
  // This computer has no way out: no route, no name service, no network at all.
  [
    (t) => /network is (unreachable|down)|no route|could ?n[o']t resolve|dns|no.*internet|offline|\b511\b/i.test(t),
    "No internet connection",
  ],
  // The network is there but the server refused the connection or never answered.
  [(t) => /timed?\s*out|timeout|\b50[34]\b/i.test(t), "The server did not answer. Please try again later."],
  [
    (t) => /refused|could ?n[o']t connect|failed to connect|unreachable|socket|\b502\b/i.test(t),
    "Can't reach the server. Please try again later.",
  ],
];

/** What the user reads for a rejected sign-in; the raw rejection is never shown. */
export function loginErrorMessage(reason: unknown): string {
  const text = typeof reason === "string" ? reason : String(reason);
  for (const [test, message] of MESSAGES) if (test(text)) return message;
  return "Something went wrong. Please try again.";
}
