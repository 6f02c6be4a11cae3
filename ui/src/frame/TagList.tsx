// The tag list of the library (from its facets): every tag with its count, choosing one selects
// it; a banner above says how many questions carry no tag.
import { useTranslation } from "react-i18next";
import type { Facets } from "../browser/facets";

export function TagList({ facets, onChoose }: { facets: Facets | null; onChoose: (tag: string) => void }) {
  const { t } = useTranslation();
  if (facets === null) return null;
  return (
    <section className="kv-tag-list">
      {facets.untagged > 0 && (
        <div className="kv-banner kv-banner-untagged" role="status">
          {t("library:tagsPanel.untaggedBanner", { count: facets.untagged })}
        </div>
      )}
      {facets.tags.length === 0 ? (
        <p className="kv-empty-hint">{t("library:tagsPanel.empty")}</p>
      ) : (
        <ul>
          {facets.tags.map((tag) => (
            <li key={tag.name}>
              <button type="button" data-tag={tag.name} onClick={() => onChoose(tag.name)}>
                <span>{tag.name}</span>
                <span className="kv-count">{tag.count}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
