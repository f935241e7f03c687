// The main window's screen. Until its views exist it shows the product's mark.
export function TrackerScreen() {
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-[13px] bg-white text-[#0f172a]">
      <img src="/playstore.png" alt="" className="h-[28px] w-[28px]" />
      <span className="text-[14px] font-semibold text-[#062587]">Kelvaro</span>
    </div>
  );
}
