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
      <div className="flex h-screen w-screen flex-col items-center justify-center gap-4 bg-[#0f0f0f] px-6 text-white">
        <p className="text-center text-[14px] text-[#888]">Something went wrong. Please restart the app.</p>
        <p className="max-w-[320px] text-center font-mono text-[12px] break-words text-[#444]">{this.state.message}</p>
        <button
          type="button"
          onClick={() => window.location.reload()}
          className="cursor-pointer rounded-lg bg-[#6ee7b7] px-4 py-2 text-[12px] font-semibold text-[#0f0f0f] hover:bg-[#a7f3d0]"
        >
          Reload
        </button>
      </div>
    );
  }
}
