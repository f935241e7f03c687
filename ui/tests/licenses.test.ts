import { describe, expect, it } from "vitest";
import { debianLicense, ninjaLinkLibraries, parseDpkgSearch } from "../scripts/licenses-plugin";

const DEP5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nUpstream-Name: x\n\n";

describe("debianLicense", () => {
  it.each([
    [
      "the Files: * paragraph",
      DEP5 +
        "Files: debian/*\nLicense: GPL-2+\n\nFiles: *\nCopyright: 2020 A\nLicense: MIT\n Permission is hereby granted",
      "MIT",
    ],
    ["a Files: list that goes on over lines", DEP5 + "Files: src/*\n *\n docs/*\nLicense: BSL-1.0\n", "BSL-1.0"],
    ["an expression with spaces", DEP5 + "Files: *\nLicense: LGPL-2+ and Expat\n", "LGPL-2+ and Expat"],
    [
      "a copyright file that is not machine-readable",
      "This package was debianized by someone.\n\nLicense: MIT\n",
      null,
    ],
    ["no Files: * paragraph", DEP5 + "Files: lib/*\nLicense: MIT\n", null],
  ])("%s", (_, text, license) => expect(debianLicense(text)).toBe(license));
});

describe("parseDpkgSearch", () => {
  it("maps each owned path to its first package, arch qualifier dropped", () => {
    const out = [
      "libgtk-3-0:amd64: /usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32",
      "libc6-dev:amd64, libc6-dev:i386: /usr/lib/x86_64-linux-gnu/libm.so",
      "nlohmann-json3-dev: /usr/share/cmake/nlohmann_json/nlohmann_jsonTargets.cmake",
      "diversion by foo from: /usr/bin/bar",
    ].join("\n");
    expect([...parseDpkgSearch(out)]).toEqual([
      ["/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", "libgtk-3-0"],
      ["/usr/lib/x86_64-linux-gnu/libm.so", "libc6-dev"],
      ["/usr/share/cmake/nlohmann_json/nlohmann_jsonTargets.cmake", "nlohmann-json3-dev"],
    ]);
  });
});

describe("ninjaLinkLibraries", () => {
  it("reads the link libraries of the named programs only, with Ninja's escapes undone", () => {
    const ninja = [
      "build Kelvaro: CXX_EXECUTABLE_LINKER__Kelvaro_RelWithDebInfo main.o | libkelvaro.a",
      "  FLAGS = -O2",
      "  LINK_LIBRARIES = src/libkelvaro.a  /usr/lib/libgtk-3.so  /opt/my$ libs/libx.so  -ldl",
      "build tests/db_tests: CXX_EXECUTABLE_LINKER__db_tests_RelWithDebInfo t.o",
      "  LINK_LIBRARIES = /usr/lib/libgtest.a",
      "build kelvaro-helper: CXX_EXECUTABLE_LINKER__kelvaro-helper_RelWithDebInfo h.o",
      "  LINK_LIBRARIES = /usr/lib/libfmt.so.9",
      "  OBJECT_DIR = helper",
    ].join("\n");
    expect(ninjaLinkLibraries(ninja, ["Kelvaro", "kelvaro-helper"])).toEqual([
      "src/libkelvaro.a",
      "/usr/lib/libgtk-3.so",
      "/opt/my libs/libx.so",
      "-ldl",
      "/usr/lib/libfmt.so.9",
    ]);
  });
});
