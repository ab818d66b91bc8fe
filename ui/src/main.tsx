// Entry point. In browser mode a page without its key cannot reach the core:
// it gets a page that says so instead of the application (which is loaded only
// when there is a key, so nothing is asked of the core without one).
import { render } from 'preact';
import { KeyMissingPage, keyMissingTexts } from './app/KeyMissing';
import { hasBridgeKey, UNAUTHORIZED_EVENT } from './bridge';
import './index.css';

const root = document.getElementById('root')!;
const languages = navigator.languages?.length ? navigator.languages : [navigator.language];
const showKeyMissing = () => render(<KeyMissingPage texts={keyMissingTexts(languages)} />, root);

if (!hasBridgeKey()) {
  showKeyMissing();
} else {
  let refused = false;
  window.addEventListener(
    UNAUTHORIZED_EVENT,
    () => {
      refused = true;
      showKeyMissing();
    },
    { once: true },
  );
  void import('./start').then(({ start }) => start(root, () => refused));
}
