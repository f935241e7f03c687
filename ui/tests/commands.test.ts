import { readFileSync } from "node:fs";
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
});
