// The about window: logo, version, the open-source libraries the program ships (the build writes
// "/licenses.json" from what it really links and bundles) and the maker's notice.
import { useEffect, useState } from "react";
import { useAlive } from "../../shared/useAlive";
import { useEscapeClosesWindow } from "../../shared/window";

export interface LicenseEntry {
  name: string;
  version: string;
  license: string;
}

// Build settings (Vite environment at build time).
export const COMPANY_NAME: string = import.meta.env.VITE_COMPANY_NAME || "Kelvaro developers";
export const COMPANY_ADDRESS: string = import.meta.env.VITE_COMPANY_ADDRESS || "";

/** "2025" in 2025 (and before), "2025–2027" in 2027. */
export function copyrightYears(currentYear: number): string {
  return currentYear > 2025 ? `2025–${currentYear}` : "2025";
}

const isEntry = (e: unknown): e is LicenseEntry =>
  typeof e === "object" &&
  e !== null &&
  ["name", "version", "license"].every((k) => typeof (e as Record<string, unknown>)[k] === "string");

/** The backend group, then the page group, each as the file orders it; anything unreadable is no entries. */
export function licenseList(file: unknown): LicenseEntry[] {
  if (typeof file !== "object" || file === null) return [];
  const { backend, frontend } = file as { backend?: unknown; frontend?: unknown };
  const group = (g: unknown) => (Array.isArray(g) ? g.filter(isEntry) : []);
  return [...group(backend), ...group(frontend)];
}

export function AboutScreen() {
  const [version] = useState(() => new URLSearchParams(window.location.search).get("version") ?? "");
  const [list, setList] = useState<LicenseEntry[] | null>(null);
  const alive = useAlive();
  useEscapeClosesWindow();

  useEffect(() => {
    fetch("/licenses.json")
      .then((r) => r.json())
      .then(
        (file: unknown) => alive.current && setList(licenseList(file)),
        () => alive.current && setList([]),
      );
  }, [alive]);

  return (
    <div className="flex h-screen flex-col bg-white text-ink">
      <header className="flex shrink-0 flex-col items-center px-[24px] pt-[28px] pb-[16px]">
        <img
          src="/playstore.png"
          alt="Kelvaro"
          className="h-[64px] w-[64px] rounded-[18px] shadow-[0_8px_24px_var(--color-shadow)]"
        />
        <h1 className="mt-[16px] text-[20px] leading-[28px] font-semibold">Kelvaro</h1>
        <p className="mt-[4px] text-[14px] leading-[20px] text-text-muted">Version {version}</p>
      </header>

      {/* Focusable, so the arrow and Page keys scroll the list as they would a page. */}
      <section
        aria-label="Open-source libraries"
        tabIndex={0}
        className="min-h-0 flex-1 overflow-y-auto border-t border-divider px-[24px] py-[12px] outline-none focus-visible:ring-2 focus-visible:ring-accent-light focus-visible:ring-inset"
      >
        <h2 className="mb-[8px] text-[12px] font-semibold text-text-body">
          Open-source libraries{list && list.length > 0 ? ` (${list.length})` : ""}
        </h2>
        {list === null ? (
          <p className="text-[12px] text-text-muted">Loading…</p>
        ) : (
          <ul className="flex flex-col gap-[4px] text-[11px]">
            {list.map((e, i) => (
              <li key={i} className="flex items-baseline justify-between gap-[12px]">
                {/* The name keeps its room; a long licence wraps under itself instead of pushing it out. */}
                <span className="max-w-[60%] shrink-0 truncate text-text-body">
                  {e.version ? `${e.name} ${e.version}` : e.name}
                </span>
                <span className="min-w-0 text-right [overflow-wrap:anywhere] text-text-muted">{e.license}</span>
              </li>
            ))}
          </ul>
        )}
      </section>

      <footer className="shrink-0 border-t border-divider px-[24px] py-[12px] text-center">
        <p className="text-[10px] leading-[1.625] text-text-muted">
          © {copyrightYears(new Date().getFullYear())} {COMPANY_NAME}. All rights reserved.
        </p>
        <p className="mt-[2px] text-[10px] leading-[1.625] text-text-muted">{COMPANY_ADDRESS}</p>
      </footer>
    </div>
  );
}
