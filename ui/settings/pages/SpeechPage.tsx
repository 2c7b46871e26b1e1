// The speech model, Only my voice, the word fixes and Write like me.
import { useState } from "react";
import { modelList, useFeed } from "../../shared/feeds";
import { ModelRow } from "../ModelRow";
import { failedModel } from "../model-logic";
import { OfflineModelsHint } from "../OfflineModelsHint";
import type { PageProps } from "../SettingsWindow";
import { OnlyMyVoiceGroup } from "./OnlyMyVoiceGroup";
import { WriteLikeMeGroup } from "./WriteLikeMeGroup";
import "./SpeechPage.css";

function ModelGroup({ settings, update }: PageProps) {
  const { models, progress, failures, download, cancel } = useFeed(modelList);
  const failed = failedModel(models, progress);
  return (
    <section className="vx-group">
      <h2 className="vx-group-title">Speech model</h2>
      <p className="vx-group-desc">
        Models run on this computer. Nothing you say leaves it
        {settings.write_like_me && ", except what you dictate with Write like me"}.
      </p>
      <div className="model-list">
        {models.map((model) => (
          <ModelRow
            key={model.id}
            model={model}
            selected={model.id === settings.model_id}
            progress={progress[model.id]}
            failures={failures[model.id]}
            onSelect={() => {
              if (model.installed) update({ model_id: model.id });
            }}
            onDownload={() => download(model.id)}
            onCancel={() => {
              cancel(model.id).catch(() => {});
            }}
          />
        ))}
      </div>
      {failed !== null && <OfflineModelsHint modelId={failed} />}
    </section>
  );
}

function WordFixesGroup({ settings, update }: PageProps) {
  const [stored, setStored] = useState(settings.word_fixes);
  const [pending, setPending] = useState(settings.word_fixes);
  // A change from elsewhere replaces what is being edited.
  if (stored !== settings.word_fixes) {
    setStored(settings.word_fixes);
    setPending(settings.word_fixes);
  }
  return (
    <section className="vx-group">
      <h2 className="vx-group-title">Word fixes</h2>
      <p className="vx-group-desc">
        When the model keeps writing a word wrong, fix it here. One per line: <code className="vx-mono">heard =&gt; meant</code>.
      </p>
      <textarea
        className="vx-mono word-fixes"
        aria-label="Word fixes"
        spellCheck={false}
        rows={4}
        value={pending}
        onChange={(e) => setPending(e.target.value)}
        onBlur={() => {
          if (pending !== settings.word_fixes) update({ word_fixes: pending });
        }}
      />
    </section>
  );
}

export function SpeechPage(props: PageProps) {
  return (
    <>
      <ModelGroup {...props} />
      <OnlyMyVoiceGroup {...props} />
      <WordFixesGroup {...props} />
      <WriteLikeMeGroup {...props} />
    </>
  );
}
