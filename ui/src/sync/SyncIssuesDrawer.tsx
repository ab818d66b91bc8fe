// The changes the server refused or that were given up on, with retry and discard.
import { useRef, useState } from 'preact/hooks';
import { AlertCircle, RefreshCw } from 'lucide-preact';
import { Button, SideDrawer } from '../kit';
import { t } from '../state/i18n';
import { callStore } from '../state/stores';
import type { StatusLine, SyncState } from '../state/types';
import { userMessage } from '../state/errors';

/** The status lines the core worked out, in their tone. */
export function StatusLines({ lines, testId }: { lines: StatusLine[]; testId: string }) {
  return (
    <>
      {lines.map((line) => (
        <p
          key={line.key}
          class={line.tone === 'danger' ? 'text-sm text-danger' : 'text-sm text-secondary'}
          data-testid={line.key === 'sync.issues.none' ? 'sync-issues-none' : testId}
          data-key={line.key}
        >
          {t(line.key, line.params)}
        </p>
      ))}
    </>
  );
}

export function SyncIssuesDrawer({ isOpen, onClose, sync }: { isOpen: boolean; onClose: () => void; sync: SyncState }) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const [running, setRunning] = useState(false);

  const run = async (action: () => Promise<unknown>, after?: () => void) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    setError(null);
    try {
      await action();
      after?.();
    } catch (err) {
      setError(userMessage(err));
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };

  const rows = sync.issueRows ?? [];
  const drawer = sync.drawer ?? { titleKey: 'sync.pill.open', hintKey: null, lines: [] };
  const failed = Boolean(sync.cycleError) || Boolean(sync.noUser);
  return (
    <SideDrawer
      isOpen={isOpen}
      onClose={onClose}
      title={t(drawer.titleKey)}
      subtitle={drawer.hintKey ? t(drawer.hintKey) : undefined}
      closeLabel={t('common.close')}
    >
      <div class="stack gap-2" data-testid="sync-status-lines">
        <StatusLines lines={drawer.lines} testId="sync-status-line" />
      </div>
      {rows.length === 0 ? (
        failed && (
          <div class="stack gap-3">
            {error && (
              <p class="alert alert-danger" role="alert">
                <AlertCircle size={16} aria-hidden="true" />
                {error}
              </p>
            )}
            <div>
              <Button
                variant="outline"
                icon={<RefreshCw size={16} aria-hidden="true" />}
                disabled={sync.isSyncing}
                loading={running}
                onClick={() => run(() => callStore('syncStore', 'syncNow'))}
              >
                {t('sync.issues.retry')}
              </Button>
            </div>
          </div>
        )
      ) : (
        <div class="stack gap-3">
          <ul class="issue-list">
            {rows.map((row) => {
              const key = `${row.table}:${row.rowId}`;
              const label = t(row.labelKey);
              return (
                <li key={key} class="issue-row" data-testid="sync-issue">
                  <div class="font-medium">{label === row.labelKey ? row.table : label}</div>
                  <p class="text-sm text-secondary">{t('sync.issues.reason')}</p>
                  {row.givenUp && <p class="text-sm text-secondary">{t('sync.issues.gaveUp')}</p>}
                  {confirming === key ? (
                    <div class="issue-confirm">
                      <p class="text-sm">{t('sync.issues.discardConfirm')}</p>
                      <div class="row gap-2">
                        <Button
                          size="sm"
                          variant="danger"
                          loading={running}
                          onClick={() =>
                            run(
                              () => callStore('syncStore', 'discardFailure', { table: row.table, rowId: row.rowId }),
                              () => setConfirming(null),
                            )
                          }
                        >
                          {t('sync.issues.discardConfirmAction')}
                        </Button>
                        <Button size="sm" variant="outline" onClick={() => setConfirming(null)}>
                          {t('sync.issues.keep')}
                        </Button>
                      </div>
                    </div>
                  ) : (
                    <Button
                      size="sm"
                      variant="dangerGhost"
                      onClick={() => {
                        setError(null);
                        setConfirming(key);
                      }}
                    >
                      {t('sync.issues.discard')}
                    </Button>
                  )}
                </li>
              );
            })}
          </ul>
          {error && (
            <p class="alert alert-danger" role="alert">
              <AlertCircle size={16} aria-hidden="true" />
              {error}
            </p>
          )}
          <div>
            <Button
              variant="outline"
              icon={<RefreshCw size={16} aria-hidden="true" />}
              disabled={sync.isSyncing}
              loading={running && confirming === null}
              onClick={() => run(() => callStore('syncStore', 'retryFailures'))}
            >
              {t('sync.issues.retry')}
            </Button>
          </div>
        </div>
      )}
    </SideDrawer>
  );
}
