// Screens that later work fills in: the route exists and shows its title.
import { t } from '../state/i18n';

export function Placeholder({ titleKey }: { titleKey: string }) {
  return (
    <section class="page" data-testid="screen">
      <h1 class="page-title">{t(titleKey)}</h1>
    </section>
  );
}

export function makePlaceholder(titleKey: string) {
  return function PlaceholderScreen() {
    return <Placeholder titleKey={titleKey} />;
  };
}
