// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { usePresenceReport, type ReportFn } from './presence';

function Probe({
  userId,
  report,
  subscribe,
}: {
  userId: string | null;
  report: ReportFn;
  subscribe: (cb: () => void) => () => void;
}) {
  usePresenceReport({ userId, report, subscribeForeground: subscribe });
  return null;
}

describe('usePresenceReport', () => {
  it('reports at once and on each foreground event, stops with the user, ignores rejections', async () => {
    let foreground: (() => void) | null = null;
    const stop = vi.fn(() => {
      foreground = null;
    });
    const subscribe = (cb: () => void) => {
      foreground = cb;
      return stop;
    };
    const report = vi.fn(async () => {
      throw new Error('offline');
    });
    const root = document.createElement('div');
    act(() => render(<Probe userId="a" report={report} subscribe={subscribe} />, root));
    expect(report).toHaveBeenLastCalledWith('a');
    act(() => foreground!());
    expect(report).toHaveBeenCalledTimes(2);

    const later = vi.fn(async () => 'reported');
    act(() => render(<Probe userId="a" report={later} subscribe={subscribe} />, root));
    act(() => foreground!());
    expect(later).toHaveBeenCalledWith('a'); // the latest report function is used

    act(() => render(<Probe userId={null} report={later} subscribe={subscribe} />, root));
    expect(stop).toHaveBeenCalled();
    expect(foreground).toBeNull();
    act(() => render(<Probe userId="a" report={later} subscribe={subscribe} />, root));
    expect(later).toHaveBeenCalledTimes(2); // signing in again reports again
    await Promise.resolve();
  });
});
