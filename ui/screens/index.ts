import type { ComponentType } from "react";
import type { ScreenKey } from "../routes";
import { PrivacyScreen } from "./privacy/PrivacyScreen";
import { TrackerScreen } from "./tracker/TrackerScreen";

// The component of each screen key. Screens that are not built yet show the tracker screen.
export const SCREENS: Readonly<Record<ScreenKey, ComponentType>> = {
  tracker: TrackerScreen,
  privacy: PrivacyScreen,
  idle: TrackerScreen,
  notes: TrackerScreen,
  "report-error": TrackerScreen,
  "check-updates": TrackerScreen,
  about: TrackerScreen,
  preferences: TrackerScreen,
};
