import { Component, type ReactNode } from "react";

interface State {
  hasError: boolean;
  message: string;
}

// Replaces a screen that throws while rendering with a plain notice and a way to load the page again.
export class ScreenErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, message: "" };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, message: error instanceof Error ? error.message : String(error) };
  }

  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <div className="flex h-screen w-screen flex-col items-center justify-center gap-4 bg-fault-surface px-6 text-white">
        <p className="text-center text-[14px] text-fault-text">Something went wrong. Please restart the app.</p>
        <p className="max-w-[320px] text-center font-mono text-[12px] break-words text-fault-detail">
          {this.state.message}
        </p>
        <button
          type="button"
          onClick={() => window.location.reload()}
          className="cursor-pointer rounded-lg bg-success-light px-4 py-2 text-[12px] font-semibold text-fault-surface hover:bg-success-pale"
        >
          Reload
        </button>
      </div>
    );
  }
}
