import { useEffect, useState } from 'preact/hooks';
import { invoke, isDesktop, listen } from './bridge';

// Until the screens exist: the product name, and proof that the bridge answers.
export function App() {
  const [identifier, setIdentifier] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [links, setLinks] = useState<string[]>([]);

  useEffect(() => {
    invoke<string>('plugin:app|identifier')
      .then(setIdentifier)
      .catch((e) => setError(typeof e === 'string' ? e : JSON.stringify(e)));
    const stop = listen<string[]>('deep-link://new-url', (e) => setLinks((prev) => [...prev, ...e.payload]));
    return () => {
      void stop.then((fn) => fn()).catch(() => {});
    };
  }, []);

  return (
    <main>
      <h1>Quorvin Gym</h1>
      <p class="muted">{isDesktop() ? 'desktop window' : 'browser mode'}</p>
      {identifier !== null && (
        <p>
          <code data-testid="identifier">{identifier}</code>
        </p>
      )}
      {error !== null && (
        <p class="error" data-testid="bridge-error">
          {error}
        </p>
      )}
      <ul data-testid="deep-links">
        {links.map((l) => (
          <li key={l}>{l}</li>
        ))}
      </ul>
    </main>
  );
}
