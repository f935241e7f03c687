import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { COMMANDS } from "../shared/commands";

// The names of a command table's rows, `row<…>("name")`, in order; a row may be wrapped over lines and its template
// arguments may hold texts of their own (argument keys).
function tableNames(source: string): string[] {
  return [...source.matchAll(/\brow<(?:[^>"]|"[^"]*"|>(?!\s*\())*>\s*\(\s*"([^"]+)"\s*\)/g)].map((m) => m[1]);
}

describe("the command table", () => {
  it("reads the names of wrapped rows and rows whose arguments hold texts", () => {
    const source = `
      row<Runs::Blocking, both<text_arg<"email">, text_arg<"password">>, cmd_login>("cmd_login"),
      row<Runs::AsTask, no_args, open_window<app::open_about_window>>(
          "cmd_open_about_window"),
      row<Runs::Blocking, text_arg<"key">, cmd_get_preference>("cmd_get_preference"),`;
    expect(tableNames(source)).toEqual(["cmd_login", "cmd_open_about_window", "cmd_get_preference"]);
  });

  it("is the list the pages may invoke, name for name", () => {
    const table = tableNames(readFileSync(resolve(import.meta.dirname, "../../src/commands/table.cpp"), "utf8"));
    expect(table.length).toBeGreaterThan(0);
    const pages = new Set<string>(COMMANDS);
    expect(table.filter((name) => !pages.has(name))).toEqual([]);
    expect(COMMANDS.filter((name) => !table.includes(name))).toEqual([]);
    expect(new Set(table).size).toBe(table.length);
  });

  // The fakes are untyped: a fake that answers a misspelt name leaves the page's real call unanswered, and the test
  // over it passes for a reason it does not state.
  it("is the list the pages' fakes and browser scripts answer", () => {
    const named = new Set<string>();
    for (const dir of ["tests", "e2e"]) {
      for (const file of readdirSync(resolve(import.meta.dirname, "..", dir))) {
        if (!/\.(ts|tsx|mjs)$/.test(file)) continue;
        const text = readFileSync(resolve(import.meta.dirname, "..", dir, file), "utf8");
        for (const m of text.matchAll(/\b(cmd_[a-z_]*[a-z]|[a-z]+_worker_timer)\b/g)) named.add(m[1]);
      }
    }
    const known = new Set<string>(COMMANDS);
    expect([...named].filter((name) => !known.has(name))).toEqual([]);
  });
});
