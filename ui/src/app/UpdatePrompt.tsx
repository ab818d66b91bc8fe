// Offers a signed update of the application when the signed-in frame mounts:
// the host checks, downloads with progress, verifies and installs; then the
// application restarts. "Later" only hides the dialog for this mount.
import { useEffect, useRef, useState } from 'preact/hooks';
import { AlertCircle, Download, RefreshCw, Sparkles } from 'lucide-preact';
import { Button, Modal } from '../kit';
import { t } from '../state/i18n';
import { barWidth, downloadPercent, releaseNoteLines } from './updatePrompt';

interface Update {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number | null } }
  | { event: 'Finished' };

type UpdateState =
  | { kind: 'idle' }
  | { kind: 'available' }
  | { kind: 'downloading'; downloaded: number; total: number | null }
  | { kind: 'installing' }
  | { kind: 'error' };

export function ReleaseNotesList({ notes }: { notes: string }) {
  return (
    <ul class="release-notes" data-testid="release-notes">
      {releaseNoteLines(notes).map((line, i) => (
        <li key={i}>{line}</li>
      ))}
    </ul>
  );
}

export function UpdatePrompt() {
  const [state, setState] = useState<UpdateState>({ kind: 'idle' });
  const [open, setOpen] = useState(false);
  const update = useRef<Update | null>(null);

  useEffect(() => {
    let mounted = true;
    void (async () => {
      try {
        const { invoke } = await import('../bridge');
        const found = await invoke<Update | null>('plugin:updater|check', {});
        if (!mounted || !found) return;
        update.current = found;
        setState({ kind: 'available' });
        setOpen(true);
      } catch (err) {
        console.warn('[updater] check failed (treating as no update):', err);
      }
    })();
    return () => {
      mounted = false;
    };
  }, []);

  const install = async () => {
    const known = update.current;
    if (!known) return;
    let downloaded = 0;
    let total: number | null = null;
    setState({ kind: 'downloading', downloaded: 0, total: null });
    try {
      const { Channel, invoke } = await import('../bridge');
      const onEvent = new Channel<DownloadEvent>((message) => {
        if (message.event === 'Started') {
          total = message.data?.contentLength ?? null;
          setState({ kind: 'downloading', downloaded, total });
        } else if (message.event === 'Progress') {
          downloaded += message.data?.chunkLength ?? 0;
          setState({ kind: 'downloading', downloaded, total });
        } else if (message.event === 'Finished') {
          setState({ kind: 'installing' });
        }
      });
      await invoke('plugin:updater|download_and_install', { onEvent, rid: known.rid });
      await invoke('plugin:process|restart', {});
    } catch (err) {
      console.error('[updater] install failed:', err);
      setState({ kind: 'error' });
    }
  };

  const known = update.current;
  if (!known) return null;
  const busy = state.kind === 'downloading' || state.kind === 'installing';
  const close = () => {
    if (!busy) setOpen(false);
  };
  const notes = known.body ?? '';
  const percent = state.kind === 'downloading' ? downloadPercent(state.downloaded, state.total) : null;

  const footer =
    state.kind === 'error' ? (
      <>
        <Button variant="outline" onClick={close}>
          {t('updater.later')}
        </Button>
        <Button variant="primary" icon={<RefreshCw size={16} aria-hidden="true" />} onClick={() => void install()}>
          {t('updater.retry')}
        </Button>
      </>
    ) : (
      <>
        <Button variant="outline" disabled={busy} onClick={close}>
          {t('updater.later')}
        </Button>
        <Button
          variant="primary"
          loading={busy}
          icon={<Download size={16} aria-hidden="true" />}
          onClick={() => void install()}
        >
          {t('updater.installAndRestart')}
        </Button>
      </>
    );

  return (
    <Modal isOpen={open} onClose={close} title={t('updater.title')} size="md" footer={footer}>
      <div class="update-prompt" data-testid="update-prompt" data-state={state.kind}>
        <div class="update-heading">
          <span class="update-badge" aria-hidden="true">
            <Sparkles size={18} />
          </span>
          <div>
            <p class="update-available">{t('updater.available', { version: known.version })}</p>
            <p class="update-current">{t('updater.currentVersion', { version: known.currentVersion })}</p>
          </div>
        </div>
        {notes.trim() !== '' && (
          <section class="update-notes">
            <h3>{t('updater.whatsNew')}</h3>
            <ReleaseNotesList notes={notes} />
          </section>
        )}
        {state.kind === 'downloading' && (
          <div class="update-progress">
            <div class="update-bar" role="progressbar" aria-valuenow={percent ?? undefined}>
              <div class="update-bar-fill" data-testid="update-bar" style={{ width: `${barWidth(percent)}%` }} />
            </div>
            <p class="update-progress-text">
              {percent === null ? t('updater.downloading') : t('updater.downloadingPercent', { percent })}
            </p>
          </div>
        )}
        {state.kind === 'installing' && (
          <p class="update-installing">
            <RefreshCw size={16} class="spin" aria-hidden="true" />
            {t('updater.installing')}
          </p>
        )}
        {state.kind === 'error' && (
          <p class="update-error" role="alert">
            <AlertCircle size={16} aria-hidden="true" />
            {t('updater.installFailed')}
          </p>
        )}
      </div>
    </Modal>
  );
}
