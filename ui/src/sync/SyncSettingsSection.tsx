// The sync section of the settings page.
import { useState } from 'preact/hooks';
import { Loader2 } from 'lucide-preact';
import { Button } from '../kit';
import { t } from '../state/i18n';
import { callStore, syncState } from '../state/stores';
import { userMessage } from '../state/errors';
import { StatusLines } from './SyncIssuesDrawer';

export function SyncSettingsSection() {
  const sync = syncState.value;
  const [error, setError] = useState<string | null>(null);
  const syncing = sync?.isSyncing ?? false;
  // The failed sync-now's own message replaces the core's line for the same failure.
  const lines = (sync?.settingsLines ?? []).filter((l) => !(error && l.key === 'sync.issues.lastFailed'));
  const dead = sync?.deadLettered?.length ?? 0;
  const last = sync?.lastSyncLabel ?? t('settings.neverSynced');
  const syncNow = async () => {
    setError(null);
    try {
      await callStore('syncStore', 'syncNow');
    } catch (err) {
      console.error('[settings] manual sync failed:', err);
      setError(userMessage(err));
    }
  };
  return (
    <section id="sync" class="card settings-card" data-testid="sync-settings">
      <div class="card-section card-header-border">
        <h2 class="section-title">{t('settings.sync')}</h2>
      </div>
      <div class="card-section">
        <div class="row justify-between gap-4">
          <div class="stack gap-1">
            <span class="text-sm text-secondary">{t('settings.lastSync')}</span>
            <span class="font-medium" data-testid="last-sync">
              {last}
            </span>
            {error && (
              <p class="text-sm text-danger" data-testid="sync-now-error">
                {error}
              </p>
            )}
            {sync?.schemaDrift && <p class="text-sm text-warning">{t('settings.schemaDrift')}</p>}
            <StatusLines lines={lines} testId="sync-settings-line" />
          </div>
          <Button
            variant="outline"
            disabled={syncing}
            icon={syncing ? <Loader2 size={16} class="spin" aria-hidden="true" /> : undefined}
            onClick={syncNow}
          >
            {t('settings.syncNow')}
          </Button>
        </div>
        {dead > 0 && (
          <div class="danger-panel">
            <p class="text-sm">{t('settings.syncDeadLettered', { count: dead })}</p>
            <Button
              size="sm"
              variant="danger"
              disabled={syncing}
              onClick={() => void callStore('syncStore', 'retryFailures').catch(() => {})}
            >
              {t('settings.syncRetryDeadLettered')}
            </Button>
          </div>
        )}
      </div>
    </section>
  );
}
