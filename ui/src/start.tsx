// The application's start-up, in order: error forwarding, translations,
// preferences (theme on the first frame), then the tree with its providers. The
// store snapshots are followed from the first import of state/stores.
import { render, type ComponentChildren } from 'preact';
import { Suspense } from 'preact/compat';
import { LocationProvider, ErrorBoundary } from 'preact-iso';
import { App } from './app/App';
import { installErrorForwarding, reportError } from './app/reporting';
import { ClearLabelProvider, FullScreenLoading, ToastProvider } from './kit';
import { startTranslations, t } from './state/i18n';
import { startConnectivityReport, startPreferences } from './state/ui';

function TranslatedClearLabel({ children }: { children?: ComponentChildren }) {
  return <ClearLabelProvider clearLabel={t('common.clearField')}>{children}</ClearLabelProvider>;
}

/** `keyRefused`: the server refused the page's key; the application then stays away. */
export function start(root: HTMLElement, keyRefused: () => boolean) {
  installErrorForwarding();
  render(<FullScreenLoading />, root);
  startPreferences();
  startConnectivityReport();

  startTranslations()
    .catch((err) => {
      console.error('[gym-desktop] translations unavailable:', err);
      reportError(err);
    })
    .finally(() => {
      if (keyRefused()) return;
      render(
        <ToastProvider>
          <TranslatedClearLabel>
            <LocationProvider>
              <ErrorBoundary onError={(err) => reportError(err, 'caught')}>
                <Suspense fallback={<FullScreenLoading />}>
                  <App />
                </Suspense>
              </ErrorBoundary>
            </LocationProvider>
          </TranslatedClearLabel>
        </ToastProvider>,
        root,
      );
    });
}
