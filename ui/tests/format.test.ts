import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  formatClock,
  formatDurationParts,
  formatHoursMinutes,
  formatLocalDateTime,
  formatMinutesOfDay,
  formatMinutesSeconds,
  idleLockMessage,
  parseTimeOfDay,
} from "../shared/format";
import { isPolicyRefusal, isServerRefusal } from "../shared/refusals";

describe("clock-style formatting", () => {
  it.each([
    [formatClock, 3725, "01:02:05"],
    [formatClock, 0, "00:00:00"],
    [formatClock, 360000, "100:00:00"],
    [formatClock, 59.9, "00:00:59"],
    [formatMinutesSeconds, 125, "02:05"],
    [formatMinutesSeconds, 3725, "62:05"],
    [formatMinutesSeconds, 0, "00:00"],
    [formatMinutesOfDay, 545, "09:05"],
    [formatMinutesOfDay, 1439, "23:59"],
    [formatMinutesOfDay, 0, "00:00"],
    [formatHoursMinutes, 3725, "1:02"],
    [formatHoursMinutes, 90000, "25:00"],
    [formatHoursMinutes, -5, "0:00"],
    [formatHoursMinutes, Number.NaN, "0:00"],
    [formatHoursMinutes, Number.POSITIVE_INFINITY, "0:00"],
    [formatHoursMinutes, 59, "0:00"],
  ] as const)("%o(%d) = %s", (fn, input, expected) => {
    expect(fn(input)).toBe(expected);
  });
});

describe("formatDurationParts", () => {
  it.each([
    [0, "1", "min"],
    [59, "1", "min"],
    [119, "1", "min"],
    [125, "2", "min"],
    [3599, "59", "min"],
    [3600, "1", "hr"],
    [3659, "1", "hr"],
    [3725, "1:02", "hr"],
    [36000 + 540, "10:09", "hr"],
  ])("%d s gives %s %s", (secs, value, unit) => {
    expect(formatDurationParts(secs)).toEqual({ value, unit });
  });
});

describe("parseTimeOfDay", () => {
  it.each([
    ["09:05", 545],
    ["9:5", 545],
    ["07:30:15", 450],
    ["00:00", 0],
    ["23:59", 1439],
    ["9a:5b", 545],
    ["24:00", null],
    ["12:60", null],
    ["12", null],
    ["", null],
    [":30", null],
    ["ab:10", null],
    ["-1:10", null],
    [" 9:05", null],
  ])("%j gives %j", (text, expected) => {
    expect(parseTimeOfDay(text)).toBe(expected);
  });
});

describe("formatLocalDateTime", () => {
  const saved = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Europe/Berlin";
  });
  afterAll(() => {
    process.env.TZ = saved;
  });
  it.each([
    ["2026-03-05T14:07:00Z", "05.03.2026 15:07"], // one hour ahead in winter
    ["2026-07-05T14:07:00Z", "05.07.2026 16:07"], // two in summer
    ["2026-12-31T23:30:00+00:00", "01.01.2027 00:30"], // crosses the year locally
    ["2026-03-05T14:07:59.999Z", "05.03.2026 15:07"], // seconds are dropped, not rounded
    ["", ""],
    ["not a date", "not a date"],
  ])("%j gives %j", (text, expected) => {
    expect(formatLocalDateTime(text)).toBe(expected);
  });
});

describe("idle lock notice and refusal membership", () => {
  it.each([
    [0, "You're idle — respond in the idle window"],
    [3999, "You're idle — respond in the idle window"],
    [4000, "Still waiting for your answer in the idle window"],
  ])("after %d ms", (ms, text) => {
    expect(idleLockMessage(ms)).toBe(text);
  });

  it.each([
    [isPolicyRefusal, "DAILY_LIMIT_REACHED", true],
    [isPolicyRefusal, "NOT_ALLOWED", true],
    [isPolicyRefusal, "SERVER_TRACKING_NOT_ALLOWED", false],
    [isPolicyRefusal, "toString", false],
    [isPolicyRefusal, "__proto__", false],
    [isPolicyRefusal, 5, false],
    [isPolicyRefusal, null, false],
    [isServerRefusal, "SERVER_TRACKING_NOT_ALLOWED", true],
    [isServerRefusal, "SERVER_TRACKING_LIMIT_REACHED", true],
    [isServerRefusal, "DAILY_LIMIT_REACHED", false],
    [isServerRefusal, "constructor", false],
  ] as const)("%o(%j) is %s", (fn, value, expected) => {
    expect(fn(value)).toBe(expected);
  });
});
