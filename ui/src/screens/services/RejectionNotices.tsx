// The service calls the backend refused or that were given up: one warning
// per call, in the store's order, until dismissed.
import { AlertTriangle, X } from 'lucide-preact';
import { callStore, servicesState } from '../../state/stores';
import { t } from '../../state/i18n';
import './agenda.css';

export function RejectionNotices() {
  const rejections = servicesState.value?.rejections ?? [];
  if (rejections.length === 0) return null;
  return (
    <div class="stack gap-2" data-testid="service-rejections">
      {rejections.map((r) => (
        <div
          key={r.id}
          class="banner banner-warning rejection-notice row gap-2"
          role="alert"
          data-testid="service-rejection"
        >
          <AlertTriangle size={16} aria-hidden="true" />
          <span class="grow">
            <strong>{t(`services.rejected.${r.fn}`)}</strong> {t(r.messageKey)}
          </span>
          <button
            type="button"
            class="icon-btn"
            aria-label={t('common.dismiss')}
            title={t('common.dismiss')}
            onClick={() => void callStore('servicesStore', 'dismissRejection', { id: r.id })}
            data-testid="service-rejection-dismiss"
          >
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
