// Step 2: the speech models as cards; picking one chooses it, even before it
// is installed, and its download starts from here.
import type { ModelListSnapshot } from "../shared/feed-logic";
import { ModelRow } from "../settings/ModelRow";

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
  return (
    <div className="model-list">
      {list.models.map((model) => (
        <ModelRow
          key={model.id}
          model={model}
          selected={model.id === modelId}
          progress={list.progress[model.id]}
          onSelect={() => onSelect(model.id)}
          onDownload={() => onDownload(model.id)}
          onCancel={() => {
            list.cancel(model.id).catch(() => {});
          }}
        />
      ))}
    </div>
  );
}
