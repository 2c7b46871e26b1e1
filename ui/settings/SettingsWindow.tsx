// The settings window: the page list with the footer, and the current page
// under its title. The window holds the settings record for all its pages.
import { type ComponentType, useEffect, useState } from "react";
import { callCommand } from "../shared/bridge";
import { settingsFeed, useFeed } from "../shared/feeds";
import { Glyph } from "../shared/Glyph";
import type { Settings } from "../shared/records";
import { GeneralPage } from "./GeneralPage";
import { DiagnosticsPage } from "./pages/DiagnosticsPage";
import { FeedbackPage } from "./pages/FeedbackPage";
import { HistoryPage } from "./pages/HistoryPage";
import { SpeechPage } from "./pages/SpeechPage";
import { type PageId, firstPage, resolvePage, settingsPages } from "./pages";
import { UpdateLine } from "./UpdateLine";
import "./SettingsWindow.css";

export interface PageProps {
  settings: Settings;
  update: (partial: Partial<Settings>) => void;
}

// The view of each page; a page without one shows its title alone.
const PAGE_VIEWS: Partial<Record<PageId, ComponentType<PageProps>>> = {
  general: GeneralPage,
  speech: SpeechPage,
  history: HistoryPage,
  diagnostics: DiagnosticsPage,
  feedback: FeedbackPage,
};

const initialPage = () =>
  firstPage((window as unknown as { __quorvanePage?: unknown }).__quorvanePage, window.location.search);

export function SettingsWindow() {
  const [page, setPage] = useState<PageId>(initialPage);
  const { settings, error, update } = useFeed(settingsFeed);

  useEffect(() => {
    document.title = "Quorvane";
    const onPage = (e: Event) => setPage(resolvePage((e as CustomEvent).detail));
    window.addEventListener("quorvane-page", onPage);
    return () => window.removeEventListener("quorvane-page", onPage);
  }, []);

  const current = settingsPages.find((p) => p.id === page)!;
  const PageView = PAGE_VIEWS[page];
  return (
    <div className="vx-root settings-window">
      <div className="vx-body settings-body">
        <nav className="vx-sidebar settings-nav" aria-label="Pages">
          {settingsPages.map((p) => (
            <button
              key={p.id}
              type="button"
              className={p.id === page ? "vx-nav is-active" : "vx-nav"}
              aria-current={p.id === page ? "page" : undefined}
              onClick={() => setPage(p.id)}
            >
              <Glyph name={p.icon} />
              {p.label}
            </button>
          ))}
          <div className="settings-foot">
            <UpdateLine />
            <button
              type="button"
              className="vx-btn vx-btn--flat vx-btn--small"
              onClick={() => {
                callCommand("quit").catch(() => {});
              }}
            >
              Quit Quorvane
            </button>
          </div>
        </nav>
        <main className="vx-content settings-content">
          <div className={`settings-page settings-page--${page}`}>
            <h1 className="vx-page-title">{current.label}</h1>
            {error !== null && (
              <p className="vx-note vx-note--error settings-error" role="alert">
                <Glyph name="error" />
                <span>{error}</span>
              </p>
            )}
            {settings && PageView && <PageView settings={settings} update={update} />}
          </div>
        </main>
      </div>
    </div>
  );
}
