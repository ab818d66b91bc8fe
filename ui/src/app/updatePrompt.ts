// The update prompt's pure parts: the progress shown while downloading and the
// release notes turned into list items.

/** Percentage of a download, or null without a (non-zero) total. */
export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || total === 0) return null;
  return Math.min(100, Math.floor((downloaded / total) * 100 + 0.5));
}

/** Bar width in percent: the percentage, or a fixed 40 without one. */
export function barWidth(percent: number | null): number {
  return percent ?? 40;
}

/** One item per non-empty line, without a leading list or heading marker. */
export function releaseNoteLines(notes: string): string[] {
  return notes
    .split('\n')
    .map((line) => line.replace(/^\s*(?:-|\*|#{1,6})\s+/, '').replace(/\s+$/, ''))
    .filter((line) => line.length > 0);
}
