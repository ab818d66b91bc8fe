import { describe, expect, it, vi } from 'vitest';
import { classNames, parseIsoDateMs } from './classNames';
import { nextSort, sortRows } from './sort';
import { fieldId } from './Input';
import { actionToastStore, addToast, undoToast, type ToastApi } from './Toast';

describe('table sorting', () => {
  it('cycles asc -> desc -> unsorted, and another column starts ascending', () => {
    let s = nextSort(null, 'name');
    expect(s).toEqual({ key: 'name', direction: 'asc' });
    s = nextSort(s, 'name');
    expect(s).toEqual({ key: 'name', direction: 'desc' });
    expect(nextSort(s, 'name')).toBeNull();
    expect(nextSort(s, 'date')).toEqual({ key: 'date', direction: 'asc' });
  });

  it('puts missing values last in both directions and keeps ties in order', () => {
    const rows = [
      { id: 'a', v: 2 },
      { id: 'b', v: null },
      { id: 'c', v: 1 },
      { id: 'd', v: Number.NaN },
      { id: 'e', v: 2 },
      { id: 'f', v: undefined },
    ];
    expect(sortRows(rows, (r) => r.v, 'asc').map((r) => r.id)).toEqual(['c', 'a', 'e', 'b', 'd', 'f']);
    expect(sortRows(rows, (r) => r.v, 'desc').map((r) => r.id)).toEqual(['a', 'e', 'c', 'b', 'd', 'f']);
  });

  it('compares text by locale, ignoring case and accents, digits by value', () => {
    const rows = ['item 10', 'Item 2', 'élan', 'Apple', 'elan'];
    expect(sortRows(rows, (r) => r, 'asc')).toEqual(['Apple', 'élan', 'elan', 'Item 2', 'item 10']);
  });
});

describe('helpers', () => {
  it('joins truthy class names and derives field ids from labels', () => {
    expect(classNames('a', false, null, undefined, '', 'b')).toBe('a b');
    expect(fieldId(undefined, 'Full  name')).toBe('full-name');
    expect(fieldId('given', 'Full name')).toBe('given');
    expect(fieldId(undefined, undefined)).toBeUndefined();
  });

  it('parses date texts or gives null', () => {
    expect(parseIsoDateMs('2026-01-02T00:00:00Z')).toBe(Date.UTC(2026, 0, 2));
    expect(parseIsoDateMs('')).toBeNull();
    expect(parseIsoDateMs('not a date')).toBeNull();
  });
});

describe('toasts', () => {
  it('keeps at most five, pushing out the oldest, with ids that keep counting', () => {
    let list: ReturnType<typeof addToast> = [];
    for (let i = 0; i < 6; i++) list = addToast(list, { message: `m${i}`, variant: 'info' });
    expect(list.map((t) => t.message)).toEqual(['m1', 'm2', 'm3', 'm4', 'm5']);
    const ids = list.map((t) => Number(t.id.replace('toast-', '')));
    expect(ids.every((n, i) => i === 0 || n === ids[i - 1] + 1)).toBe(true);
  });

  it('action toast: one at a time, dismiss by id only for the current one, action clears first', () => {
    const onAction = vi.fn(() => expect(actionToastStore.toast).toBeNull());
    actionToastStore.show({ message: 'first', actionLabel: 'Go', onAction: () => {} });
    const firstId = actionToastStore.toast!.id;
    actionToastStore.show({ message: 'second', actionLabel: 'Go', onAction });
    expect(actionToastStore.toast!.id).not.toBe(firstId);
    actionToastStore.dismiss(firstId);
    expect(actionToastStore.toast?.message).toBe('second');
    actionToastStore.runAction();
    expect(onAction).toHaveBeenCalledTimes(1);
    actionToastStore.show({ message: 'third', actionLabel: 'Go', onAction });
    actionToastStore.dismiss();
    expect(actionToastStore.toast).toBeNull();
  });

  function fakeToast() {
    const calls: Array<[string, string, unknown?]> = [];
    const api: ToastApi = {
      success: (m) => calls.push(['success', m]),
      error: (m) => calls.push(['error', m]),
      warning: (m) => calls.push(['warning', m]),
      info: (m) => calls.push(['info', m]),
      action: (m, o) => calls.push(['action', m, o]),
      clear: () => calls.push(['clear', '']),
    };
    return { api, calls };
  }

  it('undo toast: expired handle shows a plain message; a false undo shows the expired text once', async () => {
    const late = fakeToast();
    undoToast({
      toast: late.api,
      message: 'Deleted',
      undoLabel: 'Undo',
      expiredMessage: 'Too late',
      handle: { deletedAtMs: 0, undo: async () => true },
      now: 7000,
    });
    expect(late.calls).toEqual([['info', 'Deleted']]);

    const undo = vi.fn(async () => false);
    const soon = fakeToast();
    undoToast({
      toast: soon.api,
      message: 'Deleted',
      undoLabel: 'Undo',
      expiredMessage: 'Too late',
      handle: { deletedAtMs: 1000, undo },
      now: 2500,
    });
    const [kind, , options] = soon.calls[0] as [string, string, { durationMs: number; onClick: () => void }];
    expect(kind).toBe('action');
    expect(options.durationMs).toBe(4500);
    options.onClick();
    options.onClick();
    await Promise.resolve();
    await Promise.resolve();
    expect(undo).toHaveBeenCalledTimes(1);
    expect(soon.calls.slice(1)).toEqual([['error', 'Too late']]);
  });
});
