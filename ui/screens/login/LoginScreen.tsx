// The main window's sign-in form, shown while nobody is signed in. It checks the two fields itself, asks the backend
// to sign in and hands the signed-in record to its owner.
import { useState, type FormEvent } from "react";
import { invoke } from "../../shared/bridge";
import { Spinner } from "../../shared/Spinner";
import { loginErrorMessage, loginFormError } from "./loginChecks";

export interface LoginScreenProps {
  onLogin: (user: unknown) => void;
  /** Why the member sees the form again, when the program ended the session itself. */
  notice?: string;
}

const field =
  "w-full appearance-none rounded-full border border-gray-200 bg-white py-[12px] pl-[20px] text-[14px] leading-[20px] " +
  "text-[#0f172a] shadow-sm outline-none transition placeholder:text-[#94a3b8] focus:border-[#0083fe] " +
  "focus:ring-2 focus:ring-[#0083fe]/10";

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
    <div className="flex h-full w-full items-center justify-center bg-[radial-gradient(ellipse_at_top,rgba(20,71,230,0.08),transparent_60%),linear-gradient(to_bottom,#f8fbff_0%,#ffffff_50%,#f4f8ff_100%)] select-none">
      <div className="w-full max-w-[320px] px-[24px]">
        <div className="mb-[34px] flex flex-col items-center">
          <div className="flex items-center gap-[8px]">
            <img src="/playstore.png" alt="" className="h-[32px] w-[32px]" />
            <span className="text-[20px] leading-[28px] font-semibold text-[#062587]">Kelvaro</span>
          </div>
          <p className="mt-[8px] text-[12px] leading-[16px] text-[#64748b]">Track your work time</p>
        </div>
        {notice && (
          <p role="status" className="mb-[13px] rounded-[12px] border border-[#fce7b8] bg-[#fef9ec] px-[12px] py-[8px] text-center text-[12px] text-[#92400e]">
            {notice}
          </p>
        )}
        <form noValidate onSubmit={submit} className="flex flex-col gap-[13px]">
          <input
            type="email"
            placeholder="Email"
            autoComplete="email"
            autoFocus
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            className={`${field} pr-[20px]`}
          />
          <div className="relative">
            <input
              type={shown ? "text" : "password"}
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
              className="absolute top-1/2 right-[16px] -translate-y-1/2 cursor-pointer text-[11px] font-medium text-[#64748b] transition select-none hover:text-[#0083fe]"
            >
              {shown ? "Hide" : "Show"}
            </button>
          </div>
          {error !== null && (
            <p role="alert" className="px-[8px] text-[12px] text-red-500">
              {error}
            </p>
          )}
          <button
            type="submit"
            disabled={busy}
            className="flex w-full cursor-pointer items-center justify-center gap-[8px] rounded-full bg-[#0083fe] py-[12px] text-[14px] font-semibold text-white shadow-[0_8px_21px_rgba(0,131,254,0.3)] transition hover:bg-[#0070e0] disabled:cursor-not-allowed disabled:opacity-50"
          >
            {busy ? (
              <>
                <Spinner size={14} colour="white" />
                Signing in...
              </>
            ) : (
              "Sign in"
            )}
          </button>
        </form>
      </div>
    </div>
  );
}
