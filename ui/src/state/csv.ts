// Saves a CSV file the core built: inside the window through the save panel
// and the host's text write (which only writes where the panel pointed), in
// browser mode as a download.
import { invoke, isDesktop } from '../bridge';
import type { CsvFile } from './types';

export type SaveOutcome = 'saved' | 'cancelled';

export async function saveCsv({ text, fileName }: CsvFile): Promise<SaveOutcome> {
  if (isDesktop()) {
    const path = await invoke<string | null>('plugin:dialog|save', {
      options: { defaultPath: fileName, filters: [{ name: 'CSV', extensions: ['csv'] }] },
    });
    if (!path) return 'cancelled';
    await invoke('plugin:fs|write_text_file', new TextEncoder().encode(text), {
      headers: { path: encodeURIComponent(path) },
    });
    return 'saved';
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8;' }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
  return 'saved';
}
