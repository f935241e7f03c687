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
  [(t) => /timed?\s*out|timeout/i.test(t), "Connection timed out"],
  [(t) => /network|connection refused|unreachable|no.*internet|offline|dns|socket/i.test(t), "No internet connection"],
];

/** What the user reads for a rejected sign-in; the raw rejection is never shown. */
export function loginErrorMessage(reason: unknown): string {
  const text = typeof reason === "string" ? reason : String(reason);
  for (const [test, message] of MESSAGES) if (test(text)) return message;
  return "Something went wrong. Please try again.";
}
