// Writes "/licenses.json" into the page set at build time: the libraries of the programs (versions as installed
// on the building machine) and those of the page script (the production packages of the lock file).
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";

export interface LicenseEntry {
  name: string;
  version: string;
  license: string;
}

function byName(entries: LicenseEntry[]): LicenseEntry[] {
  const seen = new Map<string, LicenseEntry>();
  for (const e of entries) if (!seen.has(e.name)) seen.set(e.name, e);
  return [...seen.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// Installed versions of Debian packages, asked in one query; a package that is not installed has none.
function debianVersions(packages: string[]): Map<string, string> {
  const r = spawnSync("dpkg-query", ["-W", "-f=${Package}\t${Version}\n", ...packages], { encoding: "utf8" });
  const versions = new Map<string, string>();
  for (const line of (r.stdout ?? "").split("\n")) {
    const [pkg, version] = line.split("\t");
    if (pkg && version) versions.set(pkg.replace(/:.*$/, ""), version);
  }
  return versions;
}

export function collectLicenses(root: string) {
  const backendList = JSON.parse(readFileSync(resolve(root, "backend-libraries.json"), "utf8")) as {
    name: string;
    package: string;
    license?: string;
  }[];
  const versions = debianVersions(backendList.map((l) => l.package));
  const backend = backendList.map((l) => ({
    name: l.name,
    version: versions.get(l.package) ?? "",
    license: l.license || "see source",
  }));
  const lock = JSON.parse(readFileSync(resolve(root, "package-lock.json"), "utf8")) as {
    packages: Record<string, { version?: string; license?: string; dev?: boolean; devOptional?: boolean }>;
  };
  const page = Object.entries(lock.packages)
    .filter(([path, p]) => path !== "" && !p.dev && !p.devOptional)
    .map(([path, p]) => ({
      name: path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length),
      version: p.version ?? "",
      license: p.license || "see source",
    }));
  return { backend: byName(backend), frontend: byName(page) };
}

export function licensesPlugin(): Plugin {
  let root = ".";
  return {
    name: "kelvaro-licenses",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    generateBundle() {
      this.emitFile({
        type: "asset",
        fileName: "licenses.json",
        source: JSON.stringify(collectLicenses(root), null, 2) + "\n",
      });
    },
  };
}
