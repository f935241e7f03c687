import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./theme/index.css";
import { screenKeyForPath } from "./routes";
import { SCREENS } from "./screens";
import { ScreenErrorBoundary } from "./shared/ScreenErrorBoundary";

// The screen is chosen once per page load, from the path alone.
const Screen = SCREENS[screenKeyForPath(window.location.pathname)];

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ScreenErrorBoundary>
      <Screen />
    </ScreenErrorBoundary>
  </StrictMode>,
);
