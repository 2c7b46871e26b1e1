// Step 2: the speech models as cards; picking one chooses it, even before it
// is installed, and its download starts from here.
import type { ModelListSnapshot } from "../shared/feed-logic";
import { ModelRow } from "../settings/ModelRow";
import { failedModel } from "../settings/model-logic";
import { OfflineModelsHint } from "../settings/OfflineModelsHint";

export function ModelStep({
  list,
  modelId,
  onSelect,
  onDownload,
}: {
  list: ModelListSnapshot;
  modelId: string;
  onSelect: (id: string) => void;
  onDownload: (id: string) => void;
}) {
  const failed = failedModel(list.models, list.progress);
  return (
    <>
      <div className="model-list">
      {list.models.map((model) => (
        <ModelRow
          key={model.id}
          model={model}
          selected={model.id === modelId}
          progress={list.progress[model.id]}
          failures={list.failures[model.id]}
          onSelect={() => onSelect(model.id)}
          onDownload={() => onDownload(model.id)}
          onCancel={() => {
            list.cancel(model.id).catch(() => {});
          }}
        />
      ))}
      </div>
      {failed !== null && <OfflineModelsHint modelId={failed} />}
    </>
  );
}
