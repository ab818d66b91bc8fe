// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../bridge';
import { saveCsv } from './csv';

const file = { text: '\uFEFFName\r\nAna\r\n', fileName: 'gym-members-2024-03-05.csv' };

function host(savePath: string | null) {
  const calls: Array<{ cmd: string; args: unknown; options?: unknown }> = [];
  window.__GYM_HOST__ = {
    windowLabel: 'main',
    transformCallback: () => 1,
    unregisterCallback: () => {},
    invoke: async (cmd, args, options) => {
      calls.push({ cmd, args, options });
      return cmd === 'plugin:dialog|save' ? savePath : null;
    },
  };
  setTransport(window.__GYM_HOST__);
  return calls;
}

afterEach(() => {
  delete window.__GYM_HOST__;
  setTransport(null);
});

describe('saveCsv', () => {
  it('writes the bytes, mark included, only to the path the save panel returned', async () => {
    const calls = host('/home/ana/Documents/members.csv');
    expect(await saveCsv(file)).toBe('saved');
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:dialog|save', 'plugin:fs|write_text_file']);
    expect(calls[0].args).toEqual({
      options: { defaultPath: file.fileName, filters: [{ name: 'CSV', extensions: ['csv'] }] },
    });
    expect(new TextDecoder('utf-8', { ignoreBOM: true }).decode(calls[1].args as Uint8Array)).toBe(file.text);
    expect(calls[1].options).toEqual({ headers: { path: encodeURIComponent('/home/ana/Documents/members.csv') } });
  });

  it('writes nothing when the panel is cancelled', async () => {
    const calls = host(null);
    expect(await saveCsv(file)).toBe('cancelled');
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:dialog|save']);
  });

  it('downloads the file as CSV text outside the window', async () => {
    const blobs: Blob[] = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      blobs.push(b as Blob);
      return 'blob:x';
    });
    const clicked: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    expect(await saveCsv(file)).toBe('saved');
    expect(clicked).toEqual([file.fileName]);
    expect(blobs[0].type).toBe('text/csv;charset=utf-8;');
    expect(new Uint8Array(await blobs[0].arrayBuffer()).slice(0, 3)).toEqual(new Uint8Array([0xef, 0xbb, 0xbf]));
  });
});
