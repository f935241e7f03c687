// The main window's sign-in form, shown while nobody is signed in. It checks the two fields itself, asks the backend
// to sign in and hands the signed-in record to its owner.
import { useState, type FormEvent } from "react";
import { invoke } from "../../shared/bridge";
import { Spinner } from "../../shared/Spinner";
import { loginErrorMessage, loginFormError } from "./loginChecks";
import { PillButton } from "../../shared/PillButton";
import { focusOnMount } from "../../shared/focusOnMount";

export interface LoginScreenProps {
  onLogin: (user: unknown) => void;
  /** Why the member sees the form again, when the program ended the session itself. */
  notice?: string;
}

const field =
  "w-full appearance-none rounded-full border border-control-border bg-white py-[12px] pl-[20px] text-[14px] leading-[20px] " +
  "text-ink shadow-sm outline-none transition placeholder:text-text-muted focus:border-accent " +
  "focus:ring-2 focus:ring-accent/10";

export function LoginScreen({ onLogin, notice }: LoginScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError(null);
    const problem = loginFormError(email, password);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    invoke("cmd_login", { email: email.trim(), password }).then(
      (user) => {
        setBusy(false);
        onLogin(user);
      },
      (reason: unknown) => {
        setBusy(false);
        setError(loginErrorMessage(reason));
      },
    );
  };

  return (
    <div className="flex h-full w-full items-center justify-center bg-[radial-gradient(ellipse_at_top,var(--color-link-glow),transparent_60%),linear-gradient(to_bottom,var(--color-page-tint)_0%,var(--color-surface)_50%,var(--color-page-tint-end)_100%)] select-none">
      <div className="w-full max-w-[320px] px-[24px]">
        <div className="mb-[34px] flex flex-col items-center">
          <div className="flex items-center gap-[8px]">
            <img src="/playstore.png" alt="" className="h-[32px] w-[32px]" />
            <span className="text-[20px] leading-[28px] font-semibold text-brand">Kelvaro</span>
          </div>
          <p className="mt-[8px] text-[12px] leading-[16px] text-text-secondary">Track your work time</p>
        </div>
        {notice && (
          <p
            role="status"
            className="mb-[13px] rounded-[12px] border border-warning-border bg-warning-tint px-[12px] py-[8px] text-center text-[12px] text-warning-dark"
          >
            {notice}
          </p>
        )}
        <form noValidate onSubmit={submit} className="flex flex-col gap-[13px]">
          <input
            type="email"
            aria-label="Email"
            placeholder="Email"
            autoComplete="email"
            ref={focusOnMount}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            className={`${field} pr-[20px]`}
          />
          <div className="relative">
            <input
              type={shown ? "text" : "password"}
              aria-label="Password"
              placeholder="Password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              className={`${field} pr-[64px]`}
            />
            <button
              type="button"
              tabIndex={-1}
              aria-label={shown ? "Hide password" : "Show password"}
              onClick={() => setShown((s) => !s)}
              className="absolute top-1/2 right-[16px] -translate-y-1/2 cursor-pointer text-[11px] font-medium text-text-secondary transition select-none hover:text-accent"
            >
              {shown ? "Hide" : "Show"}
            </button>
          </div>
          {error !== null && (
            <p role="alert" className="px-[8px] text-[12px] text-error-text">
              {error}
            </p>
          )}
          <PillButton
            type="submit"
            disabled={busy}
            className="flex w-full items-center justify-center gap-[8px] py-[12px] text-[14px] shadow-[0_8px_21px_var(--color-accent-glow)] transition disabled:cursor-not-allowed disabled:opacity-50"
          >
            {busy ? (
              <>
                <Spinner size={14} colour="white" />
                Signing in...
              </>
            ) : (
              "Sign in"
            )}
          </PillButton>
        </form>
      </div>
    </div>
  );
}
