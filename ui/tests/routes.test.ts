import { expect, it } from "vitest";
import { screenKeyForPath } from "../routes";

it.each([
  ["/", "tracker"],
  ["/index.html", "tracker"],
  ["/privacy", "privacy"],
  ["/idle", "idle"],
  ["/notes", "notes"],
  ["/report-error", "report-error"],
  ["/check-updates", "check-updates"],
  ["/about", "about"],
  ["/about/", "about"],
  ["/preferences/", "preferences"],
  ["/about//", "tracker"],
  ["/About", "tracker"],
  ["/about.html", "tracker"],
  ["/about/x", "tracker"],
  ["/toString", "tracker"],
  ["", "tracker"],
  ["/no/such/screen", "tracker"],
])("%j shows %s", (path, key) => {
  expect(screenKeyForPath(path)).toBe(key);
});
