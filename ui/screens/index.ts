import type { ComponentType } from "react";
import type { ScreenKey } from "../routes";
import { AboutScreen } from "./about/AboutScreen";
import { IdleScreen } from "./idle/IdleScreen";
import { NotesScreen } from "./notes/NotesScreen";
import { PreferencesScreen } from "./preferences/PreferencesScreen";
import { PrivacyScreen } from "./privacy/PrivacyScreen";
import { ReportErrorScreen } from "./report/ReportErrorScreen";
import { TrackerScreen } from "./tracker/TrackerScreen";
import { CheckUpdatesScreen } from "./updates/CheckUpdatesScreen";

// The component of each screen key.
export const SCREENS: Readonly<Record<ScreenKey, ComponentType>> = {
  tracker: TrackerScreen,
  privacy: PrivacyScreen,
  idle: IdleScreen,
  notes: NotesScreen,
  "report-error": ReportErrorScreen,
  "check-updates": CheckUpdatesScreen,
  about: AboutScreen,
  preferences: PreferencesScreen,
};
