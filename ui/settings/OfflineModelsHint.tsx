// Where models go when they cannot be downloaded: shown under a model list
// once a download failed. Retry then finds the model installed.
import { useEffect, useState } from "react";
import { callCommand } from "../shared/bridge";

// The models folder without QUORVANE_MODELS_DIR or XDG_DATA_HOME, until the
// program's own answer arrives.
const DEFAULT_DIR = "~/.local/share/quorvane/models/";

export function OfflineModelsHint({ modelId }: { modelId: string }) {
  const [dir, setDir] = useState(DEFAULT_DIR);
  useEffect(() => {
    let live = true;
    callCommand<{ models_dir?: unknown }>("get_diagnostics").then(
      (report) => {
        if (live && typeof report?.models_dir === "string" && report.models_dir !== "") setDir(report.models_dir);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <p className="vx-caption-label models-offline">
      No network? Place the models by hand: copy the folders <b>{modelId}</b> and <b>silero-vad</b>, each with its
      files and an empty file <b>.quorvane-installed</b>, into <b className="models-dir">{dir}</b>, then press Retry. The README lists the
      files.
    </p>
  );
}
