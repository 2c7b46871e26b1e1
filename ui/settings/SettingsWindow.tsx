import "./SettingsWindow.css";

// The settings window's surface; its pages are still to come.
export function SettingsWindow() {
  return <div className="vx-root settings-window" data-placeholder="settings" />;
}
