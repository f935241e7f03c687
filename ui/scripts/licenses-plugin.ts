// Writes "/licenses.json" into the page set at build time: the libraries the two programs are built with (as the
// CMake build reports them, see cmake/LinkedLibraries.cmake, named by their Debian source package) and those of the
// page script (the production packages of the lock file).
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, realpathSync } from "node:fs";
import { join, resolve } from "node:path";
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

const PROGRAMS = ["Kelvaro", "kelvaro-helper"];
const SYSTEM_LIB_DIRS = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"];

const readJson = (path: string) => JSON.parse(readFileSync(path, "utf8"));

/** A library named on a link line ("-lfoo" or "foo") as a file in the given directories, or none. */
function findLibrary(name: string, dirs: string[]): string | null {
  for (const dir of dirs)
    for (const file of [`lib${name}.so`, `lib${name}.a`]) if (existsSync(join(dir, file))) return join(dir, file);
  return null;
}

// Ninja's escapes: "$ " is a space inside a word, "$$" a dollar, "$:" a colon.
function ninjaWords(value: string): string[] {
  const words: string[] = [];
  let word = "";
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    if (c === "$" && i + 1 < value.length) word += value[++i];
    else if (c === " ") {
      if (word) words.push(word);
      word = "";
    } else word += c;
  }
  if (word) words.push(word);
  return words;
}

/** The LINK_LIBRARIES words of the link statements of the named programs in a build.ninja text. */
export function ninjaLinkLibraries(buildNinja: string, programs: string[]): string[] {
  const words: string[] = [];
  let inLink = false;
  for (const line of buildNinja.split("\n")) {
    if (!line.startsWith(" ")) {
      const m = /^build ([^:$ ]+): CXX_EXECUTABLE_LINKER__/.exec(line);
      inLink = !!m && programs.includes(m[1]);
    } else if (inLink && line.startsWith("  LINK_LIBRARIES = ")) {
      words.push(...ninjaWords(line.slice("  LINK_LIBRARIES = ".length)));
    }
  }
  return words;
}

/**
 * The files outside the tree that the two programs are built from: the libraries of their link lines, the
 * compiler's own implicit libraries, and the configuration files of header-only libraries.
 */
export function linkedFiles(buildDir: string, sourceDir: string): string[] {
  const walked = readFileSync(join(buildDir, "generated/linked-libraries.txt"), "utf8").split("\n");
  const field = (kind: string) => walked.filter((l) => l.startsWith(kind + " ")).map((l) => l.slice(kind.length + 1));
  const dirs = [...field("implicit-dir"), ...SYSTEM_LIB_DIRS];
  const ours = (p: string) => p.startsWith(resolve(buildDir) + "/") || p.startsWith(resolve(sourceDir) + "/");

  const files = new Set<string>();
  const add = (f: string | null) => f && !ours(f) && files.add(f);
  const link = ninjaLinkLibraries(readFileSync(join(buildDir, "build.ninja"), "utf8"), PROGRAMS);
  if (link.length === 0) throw new Error(`no link line of ${PROGRAMS.join(" or ")} in ${buildDir}/build.ninja`);
  for (const w of link) {
    if (w.startsWith("-l")) add(findLibrary(w.slice(2), dirs));
    else if (w.startsWith("/")) add(w);
  }
  for (const name of field("implicit-lib")) add(findLibrary(name, dirs));
  for (const file of field("config")) add(file);
  return [...files];
}

/** `dpkg-query -S` output as path → package; paths no package owns are absent. */
export function parseDpkgSearch(output: string): Map<string, string> {
  const owners = new Map<string, string>();
  for (const line of output.split("\n")) {
    const m = /^([^\s:,]+)(?::[\w-]+)?(?:, [^\s,]+)*: (\/.*)$/.exec(line);
    if (m) owners.set(m[2], m[1]);
  }
  return owners;
}

/** The licence of the "Files: *" paragraph of a machine-readable Debian copyright file, or none. */
export function debianLicense(copyright: string): string | null {
  if (!/^Format:\s*\S*copyright-format/m.test(copyright)) return null;
  for (const paragraph of copyright.split(/\n\s*\n/)) {
    const files = /^Files:\s*([^\n]*(?:\n[ \t]+[^\n]*)*)/m.exec(paragraph);
    if (!files || !files[1].split(/\s+/).includes("*")) continue;
    const license = /^License:[ \t]*(\S[^\n]*)/m.exec(paragraph);
    return license ? license[1].trim() : null;
  }
  return null;
}

// With merged /usr, dpkg knows a library by either of its two paths.
const otherPath = (p: string) => (p.startsWith("/usr/") ? p.slice(4) : "/usr" + p);

function dpkgOwners(paths: string[]): Map<string, string> {
  const asked = [...new Set(paths.flatMap((p) => [p, otherPath(p)]))];
  const r = spawnSync("dpkg-query", ["-S", ...asked], { encoding: "utf8" });
  return parseDpkgSearch(r.stdout ?? "");
}

/** The backend group: one entry per Debian source package that owns one of the files. */
export function debianEntries(files: string[]): LicenseEntry[] {
  const real = files.map((f) => {
    try {
      return realpathSync(f);
    } catch {
      return f;
    }
  });
  const owners = dpkgOwners(real);
  const packages = [
    ...new Set(real.map((p) => owners.get(p) ?? owners.get(otherPath(p))).filter((p): p is string => !!p)),
  ];
  if (packages.length === 0) return [];
  const r = spawnSync("dpkg-query", ["-W", "-f=${Package}\t${source:Package}\t${Version}\n", ...packages], {
    encoding: "utf8",
  });
  const bySource = new Map<string, LicenseEntry>();
  for (const line of (r.stdout ?? "").split("\n")) {
    const [pkg, source, version] = line.split("\t");
    if (!pkg || !source) continue;
    let license: string | null = null;
    try {
      license = debianLicense(readFileSync(`/usr/share/doc/${pkg}/copyright`, "utf8"));
    } catch {
      // no copyright file: the licence stays undetermined
    }
    const known = bySource.get(source);
    if (!known) bySource.set(source, { name: source, version: version ?? "", license: license ?? "see source" });
    else if (known.license === "see source" && license) known.license = license;
  }
  return [...bySource.values()];
}

export function pageEntries(root: string): LicenseEntry[] {
  const lock = readJson(resolve(root, "package-lock.json")) as {
    packages: Record<string, { version?: string; license?: string; dev?: boolean; devOptional?: boolean }>;
  };
  return Object.entries(lock.packages)
    .filter(([path, p]) => path !== "" && !p.dev && !p.devOptional)
    .map(([path, p]) => ({
      name: path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length),
      version: p.version ?? "",
      license: p.license || "see source",
    }));
}

// Outside the CMake build (a plain `vite build`) there is no link information, and the backend group is empty.
export function collectLicenses(root: string, buildDir: string | undefined) {
  const backend = buildDir ? debianEntries(linkedFiles(buildDir, resolve(root, ".."))) : [];
  return { backend: byName(backend), frontend: byName(pageEntries(root)) };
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
        source: JSON.stringify(collectLicenses(root, process.env.KELVARO_BUILD_DIR || undefined), null, 2) + "\n",
      });
    },
  };
}
